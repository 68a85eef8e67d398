/*
 * Test helpers that build a root-owned copy of the installed tree under a scratch root and set up
 * conditions for the code under test. RootOwnedTree maps production paths below its root and makes
 * their directories root-owned. The rewrite helpers change a file's bytes while keeping its inode,
 * size and modification time. ActOnOpen uses a fanotify permission group and a listener thread to
 * run an action while the nth open of a path waits. The runWhere and runWithout helpers run a body
 * in a forked child that refuses one system call, and return the text the body produced.
 */
#include "sentrel/tests/support/root_owned_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/system_call_filters.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel::testing {

// configuration_ is built from root_ in the initializer list, so root_ must be declared before it;
// the root check runs only after both exist. Parents come before children so each makeDirectory
// finds its parent.
RootOwnedTree::RootOwnedTree()
    : configuration_(configurationUnder(root_.path(), root_.path() + "/home")) {
    if (geteuid() != 0) throw std::runtime_error(NEEDS_ROOT);
    for (const char* directory : {"/usr", "/usr/local", "/usr/local/etc", "/usr/local/etc/sentrel"}) {
        makeDirectory(at(directory), 0755);
        setOwner(at(directory), 0, 0);
    }
    setOwner(root(), 0, 0);
}

void RootOwnedTree::writePolicy(std::string_view contents, mode_t mode) const {
    writeFile(policyPath(), contents, mode);
    setOwner(policyPath(), 0, 0);
}

// An empty source counts as a missing fixture. The mode is set again after setOwner, because a
// change of owner can clear the set-user-ID and set-group-ID bits.
void installFile(const std::string& source, const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    std::string bytes = readFile(source);
    if (bytes.empty()) throw std::runtime_error("missing test fixture " + source + " (build everything first)");
    writeFile(path, bytes, mode);
    setOwner(path, uid, gid);
    setMode(path, mode);
}

void writeAnchorsFile(std::string_view contents) {
    writeFile(config.CODE_SIGNING_ANCHORS, contents, 0644);
    setOwner(config.CODE_SIGNING_ANCHORS, 0, 0);
}

// Returns once the coarse realtime clock is past the file's change time, so the next change stamps
// a later time. It polls every millisecond and throws after GENEROUS_WAIT.
void waitUntilChangeTimeCanMove(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
    // The coarse clock is the one a file system stamps changes with.
    const auto giveUp = std::chrono::steady_clock::now() + GENEROUS_WAIT;
    for (;;) {
        timespec now {};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > status.st_ctim.tv_sec ||
            (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec)) {
            return;
        }
        if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("the clock stands still");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The change time cannot be set, so the wait first lets the rewrite show there. Size, permission
// bits (07777 keeps the set-ID and sticky bits), access time and modification time stay as they
// were, so an 868-byte file must get exactly 868 new bytes. The final check throws if writeFile
// replaced the file instead of writing into it.
void rewriteInPlaceKeepingSizeAndTimes(const std::string& path, std::string_view contents) {
    waitUntilChangeTimeCanMove(path);
    struct stat before {};
    if (lstat(path.c_str(), &before) != 0) throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(before.st_size) != contents.size()) {
        throw std::runtime_error("a rewrite of " + path + " must keep its size");
    }
    writeFile(path, contents, before.st_mode & 07777);
    // The first entry is the access time and the second the modification time; AT_SYMLINK_NOFOLLOW
    // sets a link's own times.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
    }
    struct stat after {};
    if (lstat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev ||
        after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
        throw std::runtime_error("the rewrite of " + path + " did not keep its inode, size and modification time");
    }
}

// Flips bits of the byte at size / 2, which is index 2 in a 5-byte file. XOR with a nonzero
// constant always changes that byte, so the contents differ at the same size.
void rewriteOneByteInPlace(const std::string& path) {
    std::string bytes = readFile(path);
    if (bytes.empty()) throw std::runtime_error("nothing to change in " + path);
    char& middle = bytes[bytes.size() / 2];
    middle = static_cast<char>(middle ^ 0x5a);
    rewriteInPlaceKeepingSizeAndTimes(path, bytes);
}

// Production paths begin with '/', so they are appended as they are: "/usr" becomes root() +
// "/usr".
std::string RootOwnedTree::at(std::string_view productionPath) const { return root() + std::string(productionPath); }

void RootOwnedTree::makeManagedDirectories() const {
    for (const char* directory : {"/usr/local/libexec", "/usr/local/libexec/sentrel"}) {
        makeDirectory(at(directory), 0755);
        setOwner(at(directory), 0, 0);
    }
}

// FAN_CLASS_CONTENT allows permission events, which make every open of path wait for this group's
// answer. The pipe lets the destructor wake the listener; if setup fails, the group is closed and
// no thread starts.
ActOnOpen::ActOnOpen(const std::string& path, int nth, std::function<void()> action) {
    notifications_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (notifications_ < 0) {
        throw std::runtime_error(std::string("fanotify permission events are needed (run as root): ") +
                                 std::strerror(errno));
    }
    if (fanotify_mark(notifications_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        close(notifications_);
        throw std::runtime_error("fanotify_mark " + path + ": " + std::strerror(errno));
    }
    listener_ = std::thread([this, nth, action = std::move(action)] { listen(nth, action); });
}

// The stop byte wakes poll, and the join waits for the listener to return, so the descriptors are
// closed only once the thread no longer uses them.
ActOnOpen::~ActOnOpen() {
    char stop = 1;
    (void)!write(stop_[1], &stop, 1);
    listener_.join();
    close(stop_[0]);
    close(stop_[1]);
    // Closing the group lets any open still waiting on it go ahead.
    close(notifications_);
}

// opens counts permission events over the listener's whole life, from 1, so nth 2 passes the first
// open and acts on the second. The action runs before the answer is written, while the opener
// still waits, and every open is then allowed.
void ActOnOpen::listen(int nth, std::function<void()> action) {
    int opens = 0;
    for (;;) {
        pollfd waiting[2] = {{notifications_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop request wins over pending events; closing the group in the destructor lets those
        // opens go ahead.
        if (waiting[1].revents != 0) return;
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t length = read(notifications_, buffer, sizeof buffer);
        if (length <= 0) continue;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
            if ((event->mask & FAN_OPEN_PERM) != 0) {
                if (++opens == nth) {
                    action();
                    acted_ = true;
                }
                fanotify_response response{event->fd, FAN_ALLOW};
                (void)!write(notifications_, &response, sizeof response);
            }
            // Every event carries an open descriptor for the file, which is closed whether or not
            // it was a permission event.
            if (event->fd >= 0) close(event->fd);
        }
    }
}

namespace {

// The child refuses the call with the given errno, runs body and writes its text to the pipe. Its
// exit code marks a failure: 120 when the filter was not installed, 122 when body threw, 121 when
// the write failed. The parent reads to end of file before waiting, so a long text cannot leave
// the child blocked on a full pipe. A bad status is a non-fatal test failure, and the text read so
// far is still returned.
std::string runWithRefusedSystemCall(long call, int error, const std::function<std::string()>& body) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    pid_t child = forkTiedChild();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        close(result[0]);
        if (!refuseSystemCall(call, error)) _exit(120);
        std::string text;
        try {
            text = body();
        } catch (...) {
            _exit(122);
        }
        std::size_t written = 0;
        while (written < text.size()) {
            ssize_t count = write(result[1], text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) _exit(121);
            written += static_cast<std::size_t>(count);
        }
        _exit(0);
    }
    // With the parent's write end closed, the read sees end of file once the child's end is gone.
    close(result[1]);
    std::string text;
    char buffer[256];
    for (;;) {
        ssize_t count = read(result[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(result[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child with a refused system call ended with status " << status
                      << (WIFEXITED(status) && WEXITSTATUS(status) == 120 ? " (seccomp filter refused)" : "");
    }
    return text;
}

}  // namespace

std::string runWhereAclsCannotBeCleared(const std::function<std::string()>& body) {
    return runWithRefusedSystemCall(SYS_fremovexattr, EIO, body);
}

std::string runWhereAclsCannotBeRead(const std::function<std::string()>& body) {
    return runWithRefusedSystemCall(SYS_fgetxattr, EIO, body);
}

std::string runWithoutOpenat2(const std::function<std::string()>& body) {
    // ENOSYS makes openat2 look absent, as on a kernel without it.
    return runWithRefusedSystemCall(SYS_openat2, ENOSYS, body);
}

// An unreadable directory gives no names instead of an error. An empty prefix also matches "." and
// "..", and the names come back sorted.
std::vector<std::string> namesStartingWith(const std::string& directory, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sentrel::testing
