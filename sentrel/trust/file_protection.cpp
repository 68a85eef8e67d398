/*
 * Implements the primitives that the broker's checks and staged writes are built on. It creates or
 * verifies a private directory, copies between descriptors either to end of file or for exactly a
 * checked length and digest, does full writes and positional reads that retry on EINTR, syncs a
 * directory, splits paths and unlinks without minding absence. Every system call goes through the
 * sys wrappers, and each failure comes back as a return value.
 */
#include "sentrel/trust/file_protection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {

bool ensurePrivateDirectory(const std::string& path, mode_t mode) {
    // Records whether this call created the directory, since only a new directory has its
    // inherited ACL cleared.
    bool made = false;
    struct stat before {};
    // lstat, not stat, so a symbolic link at path is refused as a non-directory rather than
    // followed, and another user's directory is refused rather than taken over.
    if (sys::lstat(path.c_str(), &before) != 0) {
        if (errno != ENOENT) return false;
        if (sys::mkdir(path.c_str(), mode) != 0) return false;
        made = true;
    } else if (!S_ISDIR(before.st_mode) || before.st_uid != geteuid()) {
        return false;
    }
    // Repairs a looser mode of an existing directory and undoes the umask on a new one.
    if (chmod(path.c_str(), mode) != 0) return false;

    // O_NOFOLLOW and O_DIRECTORY make the descriptor refer to the directory itself, so the later
    // checks judge the real object.
    UniqueFd directory(sys::open(path.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!directory) return false;
    // A new directory inherits its parent's default ACL; an existing one's ACL is never touched.
    if (made && !clearExtendedACL(directory.get())) return false;

    struct stat opened {};
    struct stat again {};
    // The descriptor and a fresh lstat of the path must name the same inode; if the path was
    // swapped after the chmod, the checks below would otherwise describe a different object.
    if (sys::fstat(directory.get(), &opened) != 0 || sys::lstat(path.c_str(), &again) != 0) return false;
    if (!sameFile(opened, again)) return false;
    if (!S_ISDIR(opened.st_mode) || opened.st_uid != geteuid()) return false;
    // An exact comparison: with mode 0700, a directory found at 0750 fails here even though chmod
    // just set it, because something changed it in between.
    if ((opened.st_mode & 0777) != mode) return false;
    return extendedACLState(directory.get()) == ExtendedACLState::none;
}

namespace {

// With 65536-byte chunks, a 150000-byte source takes reads of 65536, 65536 and 18928 bytes, then
// one that returns 0.
constexpr std::size_t COPY_BUFFER_BYTES = 65536;

// One read of up to length bytes, retried while interrupted: the count, or -1 with errno set.
ssize_t readSome(int fd, std::uint8_t* buffer, std::size_t length) {
    for (;;) {
        const ssize_t count = sys::read(fd, buffer, length);
        if (count >= 0 || errno != EINTR) return count;
    }
}

}  // namespace

bool copyDescriptorData(int source, int destination) {
    std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES, 0);
    for (;;) {
        const ssize_t count = readSome(source, buffer.data(), buffer.size());
        if (count < 0) return false;
        // A zero count is end of file and the only successful exit, so a short read just loops.
        if (count == 0) return true;
        if (!writeAll(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)),
                      destination)) {
            return false;
        }
    }
}

ExactCopy copyDescriptorData(int source, int destination, const ExpectedContent& expected) {
    std::vector<std::uint8_t> buffer(COPY_BUFFER_BYTES, 0);
    platform::Sha256Stream digest;
    std::uint64_t left = expected.length;
    while (left > 0) {
        // Never asks for more than remains: for length 70000 the reads ask for 65536 and then
        // 4464, so no byte past the length reaches the destination.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        const ssize_t count = readSome(source, buffer.data(), want);
        if (count < 0) return ExactCopy::failed;
        // The source ended before length bytes, so it has shrunk since its check.
        if (count == 0) return ExactCopy::different;
        const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(count));
        // Hashed before the write, so the digest covers exactly the bytes the destination
        // receives.
        digest.add(piece);
        if (!writeAll(piece, destination)) return ExactCopy::failed;
        left -= static_cast<std::uint64_t>(count);
    }
    // A read past the length that still yields data: the source has grown since its check, so
    // the bytes copied are not the whole file that was checked, whatever they hash to.
    const ssize_t beyond = readSome(source, buffer.data(), 1);
    if (beyond < 0) return ExactCopy::failed;
    if (beyond > 0) return ExactCopy::different;
    const std::optional<platform::Sha256Digest> copied = digest.finish();
    if (!copied) return ExactCopy::failed;
    return *copied == expected.sha256 ? ExactCopy::copied : ExactCopy::different;
}

bool writeAll(std::span<const std::uint8_t> bytes, int fd) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = sys::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte write for a nonzero request would loop forever, so it counts as a failure.
        if (count == 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

bool writeAll(std::string_view bytes, int fd) {
    return writeAll(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                  bytes.size()),
                    fd);
}

bool readAll(std::span<std::uint8_t> buffer, int fd, off_t offset) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // The offset advances with filled, so a retry after a short read continues where that read
        // stopped.
        ssize_t count = sys::pread(fd, buffer.data() + filled, buffer.size() - filled,
                              offset + static_cast<off_t>(filled));
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file before the buffer is full is a failure, so a partly filled buffer is never
        // reported as success.
        if (count == 0) return false;
        filled += static_cast<std::size_t>(count);
    }
    return true;
}

bool syncDirectory(const std::string& path) {
    UniqueFd directory(sys::open(path.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!directory) return false;
    int rc = sys::fsync(directory.get());
    return rc == 0;
}

PathParts splitPath(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(path)};
    // A slash at index 0 marks a top-level name, whose directory is "/" and not the empty prefix;
    // "/" alone trims to "" and gives "" for both parts.
    return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

bool removeFileIfPresent(const std::string& path) {
    if (sys::unlink(path.c_str()) == 0) return true;
    // An already absent name counts as removed, so a repeated clean-up succeeds, while any other
    // unlink error is reported.
    return errno == ENOENT;
}

}  // namespace sentrel
