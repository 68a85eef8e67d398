// The small primitives every check and careful write of the broker is built from. Each reports
// success as a value, prints nothing, and closes every descriptor it opened itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sentrel/platform/acl.h"
#include "sentrel/platform/crypto.h"

namespace sentrel {

// The open-flag sets of the trust discipline: no open of a trusted object follows a link or
// leaks into a child.
inline constexpr int OPEN_DIRECTORY_FLAGS = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
inline constexpr int OPEN_TRUSTED_FILE_FLAGS = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
// A file that someone else supplies, which may turn out to be a FIFO, a device or a socket: its
// open never waits for a writer or a device, and never makes a terminal the caller's controlling
// one. Reads of a regular file ignore O_NONBLOCK; one that still gave EAGAIN would fail, not spin.
inline constexpr int OPEN_SUPPLIED_FILE_FLAGS = OPEN_TRUSTED_FILE_FLAGS | O_NONBLOCK | O_NOCTTY;
inline constexpr int CREATE_STAGED_WRITE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int CREATE_STAGED_READ_WRITE_FLAGS = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int OPEN_LOCK_FILE_FLAGS = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int OPEN_AUDIT_LOG_FLAGS = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

// The permission bits that let someone other than the owner change a trusted object, and those
// of which an executable needs at least one.
inline constexpr mode_t GROUP_OR_OTHER_WRITE = S_IWGRP | S_IWOTH;
inline constexpr mode_t ANY_EXECUTE = S_IXUSR | S_IXGRP | S_IXOTH;

// True when path is a real directory owned by the effective user with exactly mode as its
// permission bits and no extended ACL, making it (but never its parent) when absent.
[[nodiscard]] bool ensurePrivateDirectory(const std::string& path, mode_t mode = 0700);

using platform::clearExtendedACL;
using platform::extendedACLState;

// Copies from each descriptor's current position to the source's end of file.
[[nodiscard]] bool copyDescriptorData(int source, int destination);

// What a copy must find at the source: exactly length bytes from its position, whose SHA-256 is
// sha256 (the file as its check read it).
struct ExpectedContent {
    std::uint64_t length = 0;
    platform::Sha256Digest sha256{};
};

enum class ExactCopy {
    copied,     // the destination got exactly the expected bytes
    different,  // the source ended early, still yielded a byte past the length, or hashed otherwise
    failed,     // a read, a write or the digest failed
};

// Copies exactly expected.length bytes from each descriptor's current position, then reads the
// source once more, which must yield nothing. Nothing past the length is ever written, however
// long the source has grown; whatever was written stays, as with the copy to end of file.
[[nodiscard]] ExactCopy copyDescriptorData(int source, int destination, const ExpectedContent& expected);

[[nodiscard]] bool writeAll(std::span<const std::uint8_t> bytes, int fd);
[[nodiscard]] bool writeAll(std::string_view bytes, int fd);

// Fills the whole buffer from offset on with pread; the descriptor's position is not moved.
[[nodiscard]] bool readAll(std::span<std::uint8_t> buffer, int fd, off_t offset);

[[nodiscard]] bool syncDirectory(const std::string& path);

[[nodiscard]] bool removeFileIfPresent(const std::string& path);

// A path's directory and its last component, trailing "/" ignored: "/a/b" gives "/a" and "b",
// "/b" gives "/" and "b". A path without any "/" has no directory ("").
struct PathParts {
    std::string directory;
    std::string name;
};
[[nodiscard]] PathParts splitPath(std::string_view path);

// Device and inode of two stat records name the same object.
[[nodiscard]] inline bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace sentrel
