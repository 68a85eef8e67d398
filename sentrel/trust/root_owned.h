// Whether a root-owned directory, and a root-owned executable below such directories, can be
// trusted. Everything here only looks: nothing is created, changed, removed or printed, every
// finding is a value, and at most one descriptor is held open at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel {

// The order of the cases is part of the interface: their texts are reported and embedded in
// reason codes, and the first failed check decides which one is given.
enum class OpBinaryState {
    ready,
    missing,
    not_regular,
    wrong_owner,
    wrong_group,
    unsafe_permissions,
    not_executable,
    multiple_links,
    acl_untrusted,
    directory_missing,
    directory_not_directory,
    directory_wrong_owner,
    directory_wrong_group,
    directory_unsafe_permissions,
    directory_acl_untrusted,
    changed,
    signature_invalid,
};

// The case's own name ("ready", "directory_wrong_owner", ...).
[[nodiscard]] std::string_view opBinaryStateText(OpBinaryState state);

// Exactly one of the 17 names gives its state; any other text gives none.
[[nodiscard]] std::optional<OpBinaryState> opBinaryStateFromText(std::string_view text);

// A point in time as a stat record gives it, to the nanosecond.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    [[nodiscard]] static FileTime of(const struct timespec& time) {
        return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::int64_t>(time.tv_nsec)};
    }
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The identity of an opened file, kept to recognise later whether a path still names it, and
// whether that file is still as it was. Device and inode name the file; they are kept at the
// platform's full width (dev_t is 64 bits on Linux), so two devices that differ only in their
// high bits never compare equal. Size, modification time and change time tell a file rewritten
// in place: only the kernel sets the change time, to its own clock, on every write and every
// change of metadata (owner, mode, ACL, and the size or modification time put back after a
// write). Where that stops: a file system that stamps changes by the clock tick (before Linux
// 6.13) gives a change made in the same tick as the one before it the same time, so a rewrite
// within that tick of the last change before the identity was taken would go unseen.
struct FrozenOpIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    FileTime modified;
    FileTime statusChanged;

    [[nodiscard]] static FrozenOpIdentity of(const struct stat& status) {
        return FrozenOpIdentity{status.st_dev, status.st_ino, status.st_size, FileTime::of(status.st_mtim),
                                FileTime::of(status.st_ctim)};
    }
    // The same file, whatever has been done to it since.
    [[nodiscard]] bool namesSameFile(const FrozenOpIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    // The same file, untouched since: every field equal.
    friend bool operator==(const FrozenOpIdentity&, const FrozenOpIdentity&) = default;
};

struct OpBinaryInspection {
    OpBinaryState state = OpBinaryState::missing;
    // Present exactly when state is ready: the file that was opened and checked.
    std::optional<FrozenOpIdentity> identity;

    [[nodiscard]] static OpBinaryInspection failed(OpBinaryState state) { return {state, std::nullopt}; }
    [[nodiscard]] static OpBinaryInspection ready(FrozenOpIdentity identity) {
        return {OpBinaryState::ready, identity};
    }
    friend bool operator==(const OpBinaryInspection&, const OpBinaryInspection&) = default;
};

// The first failed check of a root-owned directory, always one of the six directory_ states;
// absent when the directory is protected (owner and group as configured, not writable by group
// or others, no extended ACL, not a symbolic link, and the path still names what was opened).
[[nodiscard]] std::optional<OpBinaryState> protectedDirectoryFailure(const std::string& directory);

// The text of protectedDirectoryFailure's state, or absent.
[[nodiscard]] std::optional<std::string> protectedDirectoryError(const std::string& directory);

// True when the executable's static signature is valid, names the team of
// OP_SIGNATURE_REQUIREMENT and was made by a key among the platform's trusted anchors. The
// reason for a false result is not reported.
[[nodiscard]] bool opSignatureIsValid(const std::string& at);

// Inspects one root-owned executable; the first failed check is the result. With an expected
// identity, a file that is not that one is "changed" whatever else holds. Without signature
// validation the file must also be untouched since the expected identity was taken (equal in
// every field): the signature checked then stands for its bytes only while nothing has written
// to it. With signature validation the signature speaks for the bytes, and the same file
// suffices (a rename into place moves its change time).
[[nodiscard]] OpBinaryInspection inspectExecutable(const std::string& at,
                                                   std::optional<FrozenOpIdentity> expectedIdentity,
                                                   bool validateSignature);

// The anchor and managed directories in order, then the frozen copy itself.
[[nodiscard]] OpBinaryInspection opBinaryState(std::optional<FrozenOpIdentity> expectedIdentity,
                                               bool validateSignature = true);

}  // namespace sentrel
