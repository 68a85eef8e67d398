// Finding the op tool on the machine and freezing a verified, root-owned copy of it at
// FROZEN_OP_PATH, the only op the broker ever runs. Nothing here prints or throws; every
// failure is a reason text, and what stays on disk after each reason is fixed (see
// freezeOpBinary).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sentrel {

// The absolute path with every symbolic link, "." and ".." resolved; absent when a component
// cannot be resolved, or when the path given or found is not valid UTF-8 text without NUL (a
// path that would be read back as different text must not be acted on).
[[nodiscard]] std::optional<std::string> canonicalPath(const std::string& path);

// An executable regular file whose signature meets OP_SIGNATURE_REQUIREMENT, judged through one
// descriptor opened without following a symbolic link in any component (the path is canonical
// by then: a link in it fails the check), without waiting and without taking a terminal; a
// FIFO, a socket, a device or a directory fails before a byte of it is read. Owner, mode and
// links of a source do not matter: only its signature makes it trusted.
[[nodiscard]] bool sourceExecutableIsValid(const std::string& at);

struct OpSourceResolution {
    std::optional<std::string> path;  // canonical; present exactly when reason is "ready"
    // "ready", "source_not_absolute", "source_missing", "source_signature_invalid", or
    // "source_changed" when a canonical path held a symbolic link by the time it was opened
    std::string reason;
};

// The candidates in the order they are tried: the explicit source alone when one is given, else
// OP_SOURCE_CANDIDATES followed by "<entry>/op" for each absolute entry of searchPath (a PATH
// value, split at ":"; empty and relative entries are skipped).
[[nodiscard]] std::vector<std::string> opSourceCandidates(const std::optional<std::string>& explicitSource,
                                                          const std::optional<std::string>& searchPath);

// The first candidate that exists and passes sourceExecutableIsValid, searching the process's
// PATH when no explicit source is given; a file reached twice is tried once. A link met where
// the canonical path had none ends the search with "source_changed": the tree is being changed
// under it.
[[nodiscard]] OpSourceResolution resolveOpSource(const std::optional<std::string>& explicitSource);

// Checks the anchor directories and creates or checks the managed directories, in order; a
// directory created here is owned by the configured owner and group, mode 0755, no extended
// ACL. An existing directory is never repaired. Absent on success, else the reason. Directories
// created before a failure stay.
[[nodiscard]] std::optional<std::string> prepareProtectedOpDirectories();

struct FreezeResult {
    bool ok = false;
    std::string reason;  // "installed_copy_verified" when ok
};

// What a freeze has done to FROZEN_OP_PATH so far, which is what undoing it needs.
struct FrozenCopyChanges {
    std::string frozenDirectory;
    // Present once the previous copy has been set aside under this name.
    std::optional<std::string> backupPath;
    bool promoted = false;
};

// Opens the source once, as resolveOpSource finds it, and copies from the very descriptor whose
// signature was checked into a staged file beside the frozen copy: exactly as many bytes as the
// check read, which must hash as they did then. A source that by the copy yields fewer bytes,
// more, or others ends the freeze with "source_changed", and the staged file never holds more
// than the checked length. The staged file stays mode
// 0700, root's alone, until it has passed its own inspection (signature included) and only then
// becomes 0755. Then sets the previous copy aside as a copy of its own under
// ".op.previous.<UUID>", renames the new copy into place, fsyncs the directory and verifies the
// result as the very file that was staged. A failure after the set-aside puts the previous copy
// back. FROZEN_OP_PATH holds the previous or the new copy, whole, at every moment, a freeze
// killed at any step included. After success one backup stays: this freeze's, or the latest
// there was when there was no copy to set aside; older ones are removed. Freezes run one at a
// time, on a lock of the frozen directory taken before anything is staged (when it cannot be
// taken: "installed_temp_create_failed"); under it the staged (".op.freeze.<pid>.<UUID>") and
// backup stage (".op.previous-stage.<UUID>") files of killed freezes are removed. Needs an
// effective user id of 0.
[[nodiscard]] FreezeResult freezeOpBinary(const std::optional<std::string>& explicitSource);

// Puts FROZEN_OP_PATH back as it was before the freeze (the backup moved back over a promoted new
// copy, or the new copy removed when there was no previous one; before the promotion only the
// backup copy is removed) and fsyncs the frozen directory.
[[nodiscard]] bool restorePreviousFrozenCopy(const FrozenCopyChanges& changes);

}  // namespace sentrel
