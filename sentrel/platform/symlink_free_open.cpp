#include "sentrel/platform/symlink_free_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "sentrel/platform/unique_fd.h"

namespace sentrel::platform {
namespace {

// Read-only opens and the flags that only shape one. O_PATH stays out: with it openat2 refuses
// flags that open() ignores and hands back the link itself under O_NOFOLLOW, rules that the walk
// would have to copy for no caller.
constexpr int SUPPORTED_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_DIRECTORY | O_NOFOLLOW;

// The flags the last component is opened with, either way. The walk cannot open it without
// O_NOFOLLOW (it alone keeps a last link from being followed there), and a descriptor keeps the
// flags it was opened with (F_GETFL shows them; F_SETFL cannot take these off), so openat2 is
// given the same ones and both ways hand back descriptors with the same flags. "a/b/" names a
// directory, as it does to open().
int lastComponentFlags(std::string_view path, int flags) {
    return flags | O_NOFOLLOW | (!path.empty() && path.back() == '/' ? O_DIRECTORY : 0);
}

// O_DIRECTORY refuses a link as not a directory before O_NOFOLLOW can call it a link. The second
// look at the name only chooses between the two refusals; it opens nothing.
int refusalOfLastComponent(int directory, const char* name) {
    struct stat status {};
    const bool isLink = ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
    return isLink ? ELOOP : ENOTDIR;
}

// glibc 2.36 has no wrapper for openat2.
int openResolvingWithoutSymlinks(const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(lastComponentFlags(path, flags));
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    // After a trailing slash the kernel follows the last component whatever the flags, and
    // RESOLVE_NO_SYMLINKS calls a link there a link; only without one can ENOTDIR hide a link.
    if (fd < 0 && errno == ENOTDIR) errno = refusalOfLastComponent(AT_FDCWD, path);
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
    const int lastFlags = lastComponentFlags(rest, flags);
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
    if (fd < 0 && errno == ENOTDIR) errno = refusalOfLastComponent(directory.get(), component.c_str());
    return fd;
}

}  // namespace

int openWithoutSymlinks(const char* path, int flags) {
    // Both refusals come first so that the two ways cannot differ on them: the walk opens
    // component by component and would never see a path too long for the kernel as a whole.
    if ((flags & ~SUPPORTED_FLAGS) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (::strnlen(path, PATH_MAX) == PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = openResolvingWithoutSymlinks(path, flags);
    if (fd >= 0 || errno != ENOSYS) return fd;
    return openWalkingWithoutSymlinks(path, flags);
}

}  // namespace sentrel::platform
