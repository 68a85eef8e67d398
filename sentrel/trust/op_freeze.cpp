#include "sentrel/trust/op_freeze.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "sentrel/platform/code_signature.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/uuid.h"
#include "sentrel/trust/anchors.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/replacement_files.h"
#include "sentrel/trust/root_owned.h"
#include "sentrel/trust/system_calls.h"
#include "sentrel/trust/text_table.h"

namespace sentrel {
namespace {

constexpr auto REASON_TEXTS = textTable<FreezeReason>({
    {FreezeReason::ready, "ready"},
    {FreezeReason::installed_copy_verified, "installed_copy_verified"},
    {FreezeReason::root_required, "root_required"},
    {FreezeReason::source_not_absolute, "source_not_absolute"},
    {FreezeReason::source_missing, "source_missing"},
    {FreezeReason::source_signature_invalid, "source_signature_invalid"},
    {FreezeReason::source_changed, "source_changed"},
    {FreezeReason::directory_create_failed, "directory_create_failed"},
    {FreezeReason::directory_ownership_failed, "directory_ownership_failed"},
    {FreezeReason::directory_mode_failed, "directory_mode_failed"},
    {FreezeReason::directory_acl_clear_failed, "directory_acl_clear_failed"},
    {FreezeReason::installed_temp_create_failed, "installed_temp_create_failed"},
    {FreezeReason::copy_failed, "copy_failed"},
    {FreezeReason::installed_ownership_failed, "installed_ownership_failed"},
    {FreezeReason::installed_mode_failed, "installed_mode_failed"},
    {FreezeReason::installed_acl_clear_failed, "installed_acl_clear_failed"},
    {FreezeReason::installed_sync_failed, "installed_sync_failed"},
    {FreezeReason::existing_frozen_inspection_failed, "existing_frozen_inspection_failed"},
    {FreezeReason::existing_frozen_not_regular, "existing_frozen_not_regular"},
    {FreezeReason::existing_frozen_open_failed, "existing_frozen_open_failed"},
    {FreezeReason::existing_frozen_changed, "existing_frozen_changed"},
    {FreezeReason::previous_backup_failed, "previous_backup_failed"},
    {FreezeReason::promote_failed, "promote_failed"},
    {FreezeReason::promote_failed_restore_failed, "promote_failed_restore_failed"},
    {FreezeReason::directory_sync_failed, "directory_sync_failed"},
    {FreezeReason::directory_sync_restore_failed, "directory_sync_restore_failed"},
});
static_assert(REASON_TEXTS.listsCasesInOrder());

// How a failed check of a copy is reported: the state found, after the copy's prefix, and the
// suffix of a restore that failed after it.
constexpr std::string_view STAGED_CHECK_PREFIX = "installed_";
constexpr std::string_view FINAL_CHECK_PREFIX = "final_";
constexpr std::string_view RESTORE_FAILED_SUFFIX = "_restore_failed";

std::string text(FreezeReason reason) { return std::string(REASON_TEXTS.toText(reason)); }

constexpr mode_t FROZEN_MODE = 0755;
// The staged copy's mode until it has passed its inspection.
constexpr mode_t STAGED_MODE = 0700;
constexpr mode_t MANAGED_DIRECTORY_MODE = 0755;

// The names of the freeze's own files beside the frozen copy, a form for each kind: a staged
// name only ever holds the new copy, a backup stage name the previous copy being set aside.
constexpr TemporaryNameForm STAGED_NAMES{".op.freeze.", platform::UuidCase::upper, true};
constexpr TemporaryNameForm BACKUP_STAGE_NAMES{".op.previous-stage.", platform::UuidCase::upper};
constexpr TemporaryNameForm BACKUP_NAMES{".op.previous.", platform::UuidCase::upper};

// Text the system can be handed unchanged and that reads back as the same text: valid UTF-8
// and no NUL, which would silently cut the path short.
bool isPathText(std::string_view text) { return isValidUtf8(text) && text.find('\0') == std::string_view::npos; }

bool isRegularExecutable(const struct stat& status) {
    return S_ISREG(status.st_mode) && (status.st_mode & ANY_EXECUTE) != 0;
}

// The signature of the file open on fd, read through that descriptor alone, so that the verdict
// is about the file whose bytes the descriptor then yields; when it meets the requirement, the
// length and digest of the bytes it was judged by.
std::optional<ExpectedContent> checkedContent(int fd) {
    auto file = platform::validatedDescriptorFile(fd);
    if (!file || !platform::meetsRequirement(file->signature, config.OP_SIGNATURE_REQUIREMENT, trustedAnchorKeys())) {
        return std::nullopt;
    }
    return ExpectedContent{file->length, file->sha256};
}

enum class SourceCheck { valid, invalid, changed };

// A candidate that passed its check: the one descriptor it was judged through, still at offset
// 0, and the bytes it was judged by, which are all a copy may take from it.
struct CheckedSource {
    UniqueFd fd;
    ExpectedContent content;
};

// Opens a candidate once, without following a symbolic link in any component, and judges it by
// what that one descriptor holds; a valid candidate is handed over in opened. The path is
// canonical by then, so a link in it means that someone changed the tree after it was resolved:
// following it could reach a file the candidate never named. A candidate is whatever its owner
// made of it, so the open neither waits (a FIFO, a device) nor takes a terminal, and anything but
// a regular file is refused before a byte of it is read.
SourceCheck openCheckedSource(const std::string& path, CheckedSource& opened) {
    UniqueFd source(sys::openWithoutSymlinks(path.c_str(), OPEN_SUPPLIED_FILE_FLAGS));
    if (!source) return errno == ELOOP ? SourceCheck::changed : SourceCheck::invalid;
    struct stat status {};
    if (sys::fstat(source.get(), &status) != 0 || !isRegularExecutable(status)) return SourceCheck::invalid;
    std::optional<ExpectedContent> content = checkedContent(source.get());
    if (!content) return SourceCheck::invalid;
    opened = {std::move(source), *content};
    return SourceCheck::valid;
}

struct SourceSearch {
    FreezeReason reason;
    std::optional<std::string> path;  // canonical; present exactly when the reason is ready
    CheckedSource source;             // open exactly when the reason is ready: the checked candidate
};

// The candidates in order, each opened and checked once; the first valid one wins, and a link
// met in a canonical path ends the search.
SourceSearch searchOpSource(const std::optional<std::string>& explicitSource) {
    if (explicitSource && (explicitSource->empty() || explicitSource->front() != '/')) {
        return {FreezeReason::source_not_absolute, std::nullopt, {}};
    }
    std::optional<std::string> searchPath;
    if (const char* path = std::getenv("PATH")) searchPath = path;

    std::set<std::string> seen;
    bool tried = false;
    for (const std::string& candidate : opSourceCandidates(explicitSource, searchPath)) {
        auto canonical = canonicalPath(candidate);
        if (!canonical || !seen.insert(*canonical).second) continue;
        tried = true;
        CheckedSource opened;
        switch (openCheckedSource(*canonical, opened)) {
            case SourceCheck::valid: return {FreezeReason::ready, *canonical, std::move(opened)};
            case SourceCheck::changed: return {FreezeReason::source_changed, std::nullopt, {}};
            case SourceCheck::invalid: break;
        }
    }
    return {tried ? FreezeReason::source_signature_invalid : FreezeReason::source_missing, std::nullopt, {}};
}

DirectoryPreparation failedStep(FreezeReason step) { return {step, std::nullopt}; }

// A directory as its check finds it: ready, or the state that failed.
DirectoryPreparation checkedDirectory(const std::string& path) {
    return {FreezeReason::ready, protectedDirectoryFailure(path)};
}

// One managed directory: made when absent and then protected, or checked as it stands.
DirectoryPreparation prepareManagedDirectory(const std::string& path) {
    bool created = true;
    if (sys::mkdir(path.c_str(), MANAGED_DIRECTORY_MODE) != 0) {
        if (errno != EEXIST) return failedStep(FreezeReason::directory_create_failed);
        created = false;
    }
    UniqueFd directory(sys::open(path.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!directory) return {FreezeReason::ready, OpBinaryState::directory_not_directory};
    if (!created) return checkedDirectory(path);

    if (sys::fchown(directory.get(), config.requiredFrozenOwnerUID, config.requiredFrozenGroupGID) != 0) {
        return failedStep(FreezeReason::directory_ownership_failed);
    }
    // The mode undoes the umask; the ACL cleared is the one inherited from a parent's default.
    if (sys::fchmod(directory.get(), MANAGED_DIRECTORY_MODE) != 0) {
        return failedStep(FreezeReason::directory_mode_failed);
    }
    if (!clearExtendedACL(directory.get())) return failedStep(FreezeReason::directory_acl_clear_failed);
    return checkedDirectory(path);
}

// The state of one freeze, with the clean-up every way out of it runs.
class FreezeRun {
public:
    FreezeResult fail(FreezeReason reason) { return failWith(text(reason)); }
    FreezeResult fail(const DirectoryPreparation& preparation) { return failWith(std::string(preparation.text())); }
    // The staged copy failed its inspection.
    FreezeResult failStagedCheck(OpBinaryState state) {
        return failWith(std::string(STAGED_CHECK_PREFIX) + std::string(opBinaryStateText(state)));
    }
    FreezeResult succeed() {
        cleanUp();
        return {true, text(FreezeReason::installed_copy_verified)};
    }

    // After the set-aside, a failed step first puts the previous state back; the reason says
    // whether that worked.
    FreezeResult failAndRestore(FreezeReason reason, FreezeReason restoreFailedReason) {
        return fail(restorePreviousFrozenCopy(changes) ? reason : restoreFailedReason);
    }
    // The promoted copy failed its final check.
    FreezeResult failFinalCheckAndRestore(OpBinaryState state) {
        std::string reason = std::string(FINAL_CHECK_PREFIX) + std::string(opBinaryStateText(state));
        if (!restorePreviousFrozenCopy(changes)) reason += RESTORE_FAILED_SUFFIX;
        return failWith(std::move(reason));
    }

    FrozenCopyChanges changes;
    std::string stagedPath;
    bool stagedFileExists = false;
    UniqueFd source;
    // The bytes the source was checked by: exactly what the copy must take from it.
    ExpectedContent sourceContent;
    UniqueFd staged;
    // The frozen directory, in which the freeze's own files are named.
    UniqueFd frozenDirectory;
    // The freeze's lock file, held from before the staging to the end of the run.
    UniqueFd lock;

private:
    FreezeResult failWith(std::string reason) {
        cleanUp();
        return {false, std::move(reason)};
    }

    void cleanUp() {
        staged.reset();
        source.reset();
        if (stagedFileExists) (void)removeFileIfPresent(stagedPath);
        stagedFileExists = false;
    }
};

}  // namespace

std::optional<std::string> canonicalPath(const std::string& path) {
    if (!isPathText(path)) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    std::string text(resolved.get());
    if (!isPathText(text)) return std::nullopt;
    return text;
}

bool sourceExecutableIsValid(const std::string& at) {
    CheckedSource opened;
    return openCheckedSource(at, opened) == SourceCheck::valid;
}

std::vector<std::string> opSourceCandidates(const std::optional<std::string>& explicitSource,
                                            const std::optional<std::string>& searchPath) {
    if (explicitSource) return {*explicitSource};
    std::vector<std::string> candidates = config.OP_SOURCE_CANDIDATES;
    if (!searchPath) return candidates;
    std::string_view rest = *searchPath;
    for (;;) {
        std::size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') candidates.push_back(std::string(entry) + "/op");
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return candidates;
}

OpSourceResolution resolveOpSource(const std::optional<std::string>& explicitSource) {
    SourceSearch search = searchOpSource(explicitSource);
    return {std::move(search.path), text(search.reason)};
}

std::string_view freezeReasonText(FreezeReason reason) { return REASON_TEXTS.toText(reason); }

std::string_view DirectoryPreparation::text() const {
    return failedCheck ? opBinaryStateText(*failedCheck) : freezeReasonText(step);
}

DirectoryPreparation prepareProtectedOpDirectories() {
    // Anchor directories are only checked: they are the system's, never ours to make or change.
    for (const std::string& directory : config.OP_ANCHOR_DIRECTORIES) {
        if (DirectoryPreparation anchor = checkedDirectory(directory); !anchor.ready()) return anchor;
    }
    for (const std::string& directory : config.OP_MANAGED_DIRECTORIES) {
        if (DirectoryPreparation managed = prepareManagedDirectory(directory); !managed.ready()) return managed;
    }
    return {};
}

bool restorePreviousFrozenCopy(const FrozenCopyChanges& changes) {
    if (changes.promoted) {
        if (changes.backupPath) {
            // One rename puts the previous copy back and drops the promoted new copy with it.
            if (sys::rename(changes.backupPath->c_str(), config.FROZEN_OP_PATH.c_str()) != 0) return false;
        } else if (!removeFileIfPresent(config.FROZEN_OP_PATH)) {
            return false;
        }
    } else if (changes.backupPath) {
        // The frozen path was never touched: only the backup copy goes.
        if (!removeFileIfPresent(*changes.backupPath)) return false;
    }
    return syncDirectory(changes.frozenDirectory);
}

FreezeResult freezeOpBinary(const std::optional<std::string>& explicitSource) {
    FreezeRun run;
    if (geteuid() != 0) return run.fail(FreezeReason::root_required);

    // The one descriptor the source is ever opened through for its content: its signature was
    // checked through it, and the copy is read from it. The path is never opened again.
    SourceSearch search = searchOpSource(explicitSource);
    if (!search.source.fd) return run.fail(search.reason);
    run.source = std::move(search.source.fd);
    run.sourceContent = search.source.content;

    if (DirectoryPreparation directories = prepareProtectedOpDirectories(); !directories.ready()) {
        return run.fail(directories);
    }

    // One freeze at a time, from before anything is staged to the end: under the lock no other
    // freeze is under way, so a staged or backup stage file found now is what a killed freeze
    // left. The lock ends with the process, a killed one's too. It is a file of root's alone:
    // the frozen directory and everything else in it are open to every user, who could hold a
    // lock on them for as long as they liked.
    run.changes.frozenDirectory = splitPath(config.FROZEN_OP_PATH).directory;
    run.frozenDirectory = UniqueFd(sys::open(run.changes.frozenDirectory.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!run.frozenDirectory) return run.fail(FreezeReason::installed_temp_create_failed);
    HeldLockFile lock = takeLockFile(run.frozenDirectory.get(), FREEZE_LOCK_NAME,
                                     FileOwner{config.requiredFrozenOwnerUID, config.requiredFrozenGroupGID});
    if (lock.failure) return run.fail(FreezeReason::installed_temp_create_failed);
    run.lock = std::move(lock.fd);
    removeLeftovers(run.frozenDirectory.get(), {STAGED_NAMES, BACKUP_STAGE_NAMES}, config.requiredFrozenOwnerUID);
    run.stagedPath = run.changes.frozenDirectory + "/" + newTemporaryName(STAGED_NAMES);

    run.staged = UniqueFd(sys::open(run.stagedPath.c_str(), CREATE_STAGED_WRITE_FLAGS, STAGED_MODE));
    if (!run.staged) return run.fail(FreezeReason::installed_temp_create_failed);
    run.stagedFileExists = true;

    // The source is its owner's to change after its check: the copy takes exactly the bytes that
    // were checked, and a source that now yields fewer, more or others is refused.
    switch (copyDescriptorData(run.source.get(), run.staged.get(), run.sourceContent)) {
        case ExactCopy::copied: break;
        case ExactCopy::different: return run.fail(FreezeReason::source_changed);
        case ExactCopy::failed: return run.fail(FreezeReason::copy_failed);
    }
    if (sys::fchown(run.staged.get(), config.requiredFrozenOwnerUID, config.requiredFrozenGroupGID) != 0) {
        return run.fail(FreezeReason::installed_ownership_failed);
    }
    // Root alone may read the staged copy until it has passed its inspection: until then its
    // bytes are only as good as the source's, which its owner could have rewritten since its
    // signature was read. The mode is set rather than trusted to the umask.
    if (sys::fchmod(run.staged.get(), STAGED_MODE) != 0) return run.fail(FreezeReason::installed_mode_failed);
    if (!clearExtendedACL(run.staged.get())) return run.fail(FreezeReason::installed_acl_clear_failed);

    // Inspected by path while its descriptor stays open, so that the final mode is set on the
    // very file inspected; only root can change a name in the frozen directory.
    OpBinaryInspection staged = inspectExecutable(run.stagedPath, std::nullopt, true);
    if (staged.state != OpBinaryState::ready) {
        return run.failStagedCheck(staged.state);
    }
    const FrozenOpIdentity stagedIdentity = *staged.identity;
    if (sys::fchmod(run.staged.get(), FROZEN_MODE) != 0) return run.fail(FreezeReason::installed_mode_failed);
    if (sys::fsync(run.staged.get()) != 0) return run.fail(FreezeReason::installed_sync_failed);
    run.staged.reset();

    // Whatever regular file stands at the frozen path is set aside as it is: copied through the
    // descriptor whose identity was confirmed, with its owner, group and mode, so that the
    // frozen path keeps a whole copy with one link until the promotion replaces it in one step.
    struct stat existing {};
    std::optional<std::string> backupName;
    if (sys::lstat(config.FROZEN_OP_PATH.c_str(), &existing) != 0) {
        if (errno != ENOENT) return run.fail(FreezeReason::existing_frozen_inspection_failed);
    } else {
        if (!S_ISREG(existing.st_mode)) return run.fail(FreezeReason::existing_frozen_not_regular);
        UniqueFd previous(sys::open(config.FROZEN_OP_PATH.c_str(), OPEN_TRUSTED_FILE_FLAGS));
        if (!previous) return run.fail(FreezeReason::existing_frozen_open_failed);
        struct stat opened {};
        if (sys::fstat(previous.get(), &opened) != 0 || !sameFile(opened, existing) || !S_ISREG(opened.st_mode)) {
            return run.fail(FreezeReason::existing_frozen_changed);
        }
        backupName = newTemporaryName(BACKUP_NAMES);
        const BackupMetadata previousMetadata{FileOwner{opened.st_uid, opened.st_gid},
                                              static_cast<mode_t>(opened.st_mode & 0777)};
        if (!makeBackupCopyFrom(run.frozenDirectory.get(), newTemporaryName(BACKUP_STAGE_NAMES), *backupName,
                                previous.get(), previousMetadata)) {
            return run.fail(FreezeReason::previous_backup_failed);
        }
        run.changes.backupPath = run.changes.frozenDirectory + "/" + *backupName;
    }

    if (sys::rename(run.stagedPath.c_str(), config.FROZEN_OP_PATH.c_str()) != 0) {
        return run.failAndRestore(FreezeReason::promote_failed, FreezeReason::promote_failed_restore_failed);
    }
    run.stagedFileExists = false;
    run.changes.promoted = true;

    if (!syncDirectory(run.changes.frozenDirectory)) {
        return run.failAndRestore(FreezeReason::directory_sync_failed, FreezeReason::directory_sync_restore_failed);
    }

    // Passes only while the frozen path holds the very file staged here, below directories that
    // are still protected.
    OpBinaryInspection promoted = opBinaryState(stagedIdentity, true);
    if (promoted.state != OpBinaryState::ready) return run.failFinalCheckAndRestore(promoted.state);
    // One backup is kept: this freeze's, or, when there was no copy to set aside, the latest one
    // there was. Older ones go.
    keepLatestBackup(run.frozenDirectory.get(), BACKUP_NAMES, config.requiredFrozenOwnerUID, backupName);
    return run.succeed();
}

}  // namespace sentrel
