#include "sentrel/platform/symlink_free_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sentrel/platform/unique_fd.h"

namespace sentrel::platform {
namespace {

// glibc 2.36 has no wrapper for openat2.
int openResolvingWithoutSymlinks(const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// The walk for kernels without openat2. Each directory is held as a descriptor and the next
// component looked up beneath it, so a component swapped after it was checked is never reached
// by name again. A component opened without following is a link exactly when it is one.
int openWalkingWithoutSymlinks(const char* path, int flags) {
    std::string_view rest(path);
    if (rest.empty()) {
        errno = ENOENT;
        return -1;
    }
    const bool fromRoot = rest.front() == '/';
    // "a/b/" names a directory, as it does to open().
    const int lastFlags = flags | O_NOFOLLOW | (rest.back() == '/' ? O_DIRECTORY : 0);
    UniqueFd directory(::open(fromRoot ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return -1;

    std::string component;
    for (;;) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        const std::size_t end = rest.find('/');
        component.assign(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        if (rest.empty()) break;

        UniqueFd next(::openat(directory.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return -1;
        struct stat status {};
        if (::fstat(next.get(), &status) != 0) return -1;
        if (S_ISLNK(status.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        directory = std::move(next);
    }
    // "/" alone, or only slashes: the starting directory itself.
    if (component.empty()) component = ".";
    int fd;
    do {
        fd = ::openat(directory.get(), component.c_str(), lastFlags);
    } while (fd < 0 && errno == EINTR);
    // O_DIRECTORY refuses a link as not a directory before O_NOFOLLOW can call it a link.
    if (fd < 0 && errno == ENOTDIR) {
        struct stat status {};
        const bool isLink = ::fstatat(directory.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(status.st_mode);
        errno = isLink ? ELOOP : ENOTDIR;
    }
    return fd;
}

}  // namespace

int openWithoutSymlinks(const char* path, int flags) {
    const int fd = openResolvingWithoutSymlinks(path, flags);
    if (fd >= 0 || errno != ENOSYS) return fd;
    return openWalkingWithoutSymlinks(path, flags);
}

}  // namespace sentrel::platform
