#include "sentrel/tests/support/directory_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace sentrel::testing {

DirectoryWatch::DirectoryWatch(const std::string& directory) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) {
        ADD_FAILURE() << "inotify_init1: " << std::strerror(errno);
        return;
    }
    if (inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "cannot watch " << directory << ": " << std::strerror(errno);
    }
}

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> DirectoryWatch::madeNames() {
    std::vector<std::string> names;
    if (fd_ < 0) return names;
    // Events are queued by the system call that caused them, so everything done before this
    // call is already waiting; the descriptor is non-blocking and the loop ends when it is empty.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) break;
        if (count <= 0) {
            ADD_FAILURE() << "reading the directory watch: " << std::strerror(errno);
            break;
        }
        for (ssize_t offset = 0; offset < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if ((event->mask & IN_Q_OVERFLOW) != 0) ADD_FAILURE() << "the directory watch overflowed";
            if (event->len > 0) names.emplace_back(event->name);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

}  // namespace sentrel::testing
