// Finding the op tool on the machine and freezing a verified, root-owned copy of it at
// FROZEN_OP_PATH, the only op the broker ever runs. Nothing here prints or throws; every
// failure is a reason text, and what stays on disk after each reason is fixed (see
// freezeOpBinary).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/trust/root_owned.h"

namespace sentrel {

// The reasons of this module that have a text of their own. A check of a directory, of the
// staged copy or of the promoted copy that fails gives the state it found (OpBinaryState), as
// itself for a directory and as "installed_<state>", "final_<state>" or
// "final_<state>_restore_failed" for a copy.
enum class FreezeReason {
    ready,
    installed_copy_verified,
    root_required,
    source_not_absolute,
    source_missing,
    source_signature_invalid,
    source_changed,
    directory_create_failed,
    directory_ownership_failed,
    directory_mode_failed,
    directory_acl_clear_failed,
    installed_temp_create_failed,
    copy_failed,
    installed_ownership_failed,
    installed_mode_failed,
    installed_acl_clear_failed,
    installed_sync_failed,
    existing_frozen_inspection_failed,
    existing_frozen_not_regular,
    existing_frozen_open_failed,
    existing_frozen_changed,
    previous_backup_failed,
    promote_failed,
    promote_failed_restore_failed,
    directory_sync_failed,
    directory_sync_restore_failed,
};

// The reason's text ("ready", "installed_copy_verified", ...).
[[nodiscard]] std::string_view freezeReasonText(FreezeReason reason);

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

// What preparing the directories came to: ready, the step of making a managed directory that
// failed (directory_create_failed, directory_ownership_failed, directory_mode_failed,
// directory_acl_clear_failed), or the state of the directory that failed its check.
struct DirectoryPreparation {
    FreezeReason step = FreezeReason::ready;
    std::optional<OpBinaryState> failedCheck;

    [[nodiscard]] bool ready() const { return step == FreezeReason::ready && !failedCheck; }
    // The failed check's state text, else the step's.
    [[nodiscard]] std::string_view text() const;
};

// Checks the anchor directories and creates or checks the managed directories, in order; a
// directory created here is owned by the configured owner and group, mode 0755, no extended
// ACL. An existing directory is never repaired. Directories created before a failure stay.
[[nodiscard]] DirectoryPreparation prepareProtectedOpDirectories();

// The freeze's lock file in the frozen directory; no name form of the freeze's temporary files
// (staged, backup stage, backup) matches it, so no clean-up removes it.
inline constexpr std::string_view FREEZE_LOCK_NAME = ".op.lock";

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
// time, on the lock file FREEZE_LOCK_NAME beside the frozen copy (root's, 0600: see takeLockFile),
// taken before anything is staged (when it cannot be taken: "installed_temp_create_failed");
// under it the staged (".op.freeze.<pid>.<UUID>") and backup stage (".op.previous-stage.<UUID>")
// files of killed freezes are removed. Needs an effective user id of 0.
[[nodiscard]] FreezeResult freezeOpBinary(const std::optional<std::string>& explicitSource);

// Puts FROZEN_OP_PATH back as it was before the freeze (the backup moved back over a promoted new
// copy, or the new copy removed when there was no previous one; before the promotion only the
// backup copy is removed) and fsyncs the frozen directory.
[[nodiscard]] bool restorePreviousFrozenCopy(const FrozenCopyChanges& changes);

}  // namespace sentrel
