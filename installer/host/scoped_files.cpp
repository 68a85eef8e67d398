#include "installer/host/scoped_files.h"

#include "installer/host/descriptor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace installer {
namespace {

// glibc 2.36 has no wrapper for openat2.
int openBeneath(int directory, const std::filesystem::path& path, std::uint64_t flags,
                std::uint64_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags;
    how.mode = mode;
    how.resolve = resolve;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

std::string ioError(std::string_view what, std::string_view path, int error) {
    return "failed to " + std::string(what) + " file at path: " + std::string(path) +
           " with error: " + std::strerror(error);
}

std::string notRegularFile(std::string_view path) {
    return "not a regular file: " + std::string(path);
}

std::string tooLarge(std::string_view path) {
    return "file too large to read (over " + std::to_string(MAX_READ_BYTES) + " bytes): " +
           std::string(path);
}

struct Opened {
    int fd = -1;
    std::string error;
};

// Opens what checkFilePath matched: the scope's directory by its resolved path without following a
// link, then the rest beneath it without following a link or leaving it. A link swapped in after
// the check therefore fails the open instead of redirecting it.
Opened openChecked(const FilePathVerdict& verdict, std::uint64_t flags) {
    const std::string& path = verdict.path;
    const std::string forbidden = forbiddenPathRejection(path);
    if (!verdict.allowed || verdict.scopeDirectory.empty()) return {-1, forbidden};
    auto failure = [&](int error) {
        if (error == EXDEV || error == ELOOP) return Opened{-1, forbidden};
        return Opened{-1, ioError("open", path, error)};
    };

    int directory = openBeneath(AT_FDCWD, verdict.scopeDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (directory < 0) return failure(errno);
    Descriptor scope(directory);
    // Without blocking: opening a FIFO would otherwise wait for its other end for ever.
    int fd = openBeneath(scope.get(), verdict.relativePath, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                         (flags & O_CREAT) != 0 ? 0666 : 0,
                         RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    // A FIFO opened for writing without a reader.
    if (fd < 0 && errno == ENXIO) return {-1, notRegularFile(path)};
    if (fd < 0) return failure(errno);
    Descriptor file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return {-1, ioError("open", path, errno)};
    if (!S_ISREG(status.st_mode)) return {-1, notRegularFile(path)};
    if ((flags & O_ACCMODE) == O_RDONLY && static_cast<std::uint64_t>(status.st_size) > MAX_READ_BYTES) {
        return {-1, tooLarge(path)};
    }
    // A regular file does not block; what follows reads and writes it in the ordinary way.
    const int statusFlags = ::fcntl(file.get(), F_GETFL);
    if (statusFlags < 0 || ::fcntl(file.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        return {-1, ioError("open", path, errno)};
    }
    return {file.release(), {}};
}

}  // namespace

FileOutcome readTextFileInScope(std::string_view path, const FileScopes& scopes,
                                const std::string& home) {
    return readCheckedFile(checkFilePath(path, scopes, home));
}

FileOutcome writeTextFileInScope(std::string_view path, std::string_view contents,
                                 const FileScopes& scopes, const std::string& home) {
    return writeCheckedFile(checkFilePath(path, scopes, home), contents);
}

FileOutcome readCheckedFile(const FilePathVerdict& verdict) {
    const std::string& path = verdict.path;
    Opened opened = openChecked(verdict, O_RDONLY);
    if (opened.fd < 0) return {false, {}, opened.error};
    Descriptor file(opened.fd);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return {false, {}, ioError("read", path, errno)};
        }
        if (count == 0) break;
        text.append(buffer, static_cast<size_t>(count));
        // A file that grew after it was measured.
        if (text.size() > MAX_READ_BYTES) return {false, {}, tooLarge(path)};
    }
    return {true, std::move(text), {}};
}

FileOutcome writeCheckedFile(const FilePathVerdict& verdict, std::string_view contents) {
    const std::string& path = verdict.path;
    // The file itself goes through the same checked open as before (a link, a FIFO or a path out of
    // the scope is refused; a missing file is made), which also gives the mode to keep. The new
    // contents are then written beside it and renamed over it, so that the path holds the old
    // contents or the new ones, whole, at every moment: a write killed halfway, or two writes that
    // overlap, never leave a mixture.
    Opened opened = openChecked(verdict, O_WRONLY | O_CREAT);
    if (opened.fd < 0) return {false, {}, opened.error};
    Descriptor target(opened.fd);
    struct stat status {};
    if (::fstat(target.get(), &status) != 0) return {false, {}, ioError("open", path, errno)};

    const std::filesystem::path relative(verdict.relativePath);
    const std::filesystem::path parent = relative.has_parent_path() ? relative.parent_path() : ".";
    const std::string name = relative.filename().string();
    int scope = openBeneath(AT_FDCWD, verdict.scopeDirectory, O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                            RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (scope < 0) return {false, {}, ioError("open", path, errno)};
    Descriptor scopeDirectory(scope);
    int directoryFd = openBeneath(scopeDirectory.get(), parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (directoryFd < 0) return {false, {}, ioError("open", path, errno)};
    Descriptor directory(directoryFd);

    std::random_device random;
    const std::string staged = "." + name + ".new-" + std::to_string(::getpid()) + "-" +
                               std::to_string(random()) + std::to_string(random());
    int stagedFd = ::openat(directory.get(), staged.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (stagedFd < 0) return {false, {}, ioError("write", path, errno)};
    Descriptor file(stagedFd);
    auto fail = [&](int error) {
        (void)::unlinkat(directory.get(), staged.c_str(), 0);
        return FileOutcome{false, {}, ioError("write", path, error)};
    };
    size_t written = 0;
    while (written < contents.size()) {
        ssize_t count = ::write(file.get(), contents.data() + written, contents.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // No progress would loop for ever; report it as the device refusing the bytes.
        if (count == 0) return fail(EIO);
        written += static_cast<size_t>(count);
    }
    if (::fchmod(file.get(), status.st_mode & 07777) != 0 || ::fsync(file.get()) != 0) return fail(errno);
    if (::renameat(directory.get(), staged.c_str(), directory.get(), name.c_str()) != 0) return fail(errno);
    // The rename is done; a directory that cannot be synced leaves it in place all the same.
    (void)::fsync(directory.get());
    return {true, {}, {}};
}

std::string userHomeDirectory() {
    // The user database, never $HOME: the environment is the caller's to set, and a home taken from
    // it would move the file scopes wherever the environment points.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return {};
        }
        return found->pw_dir;
    }
}

}  // namespace installer
