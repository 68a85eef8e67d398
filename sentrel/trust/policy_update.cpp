#include "sentrel/trust/policy_update.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/uuid.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/json_parse.h"
#include "sentrel/trust/json_text.h"
#include "sentrel/trust/policy.h"
#include "sentrel/trust/replacement_files.h"
#include "sentrel/trust/root_owned.h"
#include "sentrel/trust/system_calls.h"
#include "sentrel/trust/text_table.h"
#include "sentrel/trust/whole_file.h"

namespace sentrel {
namespace {

using nlohmann::json;

// The update's own reasons, each spelled here alone; those that are also the loader's states are
// given as PolicyState and take their text from its table.
constexpr auto REASON_TEXTS = textTable<PolicyUpdateReason>({
    {PolicyUpdateReason::item_allowed, "item_allowed"},
    {PolicyUpdateReason::item_already_allowed, "item_already_allowed"},
    {PolicyUpdateReason::root_required, "root_required"},
    {PolicyUpdateReason::invalid_item, "invalid_item"},
    {PolicyUpdateReason::policy_lock_unavailable, "policy_lock_unavailable"},
    {PolicyUpdateReason::policy_lock_owner_failed, "policy_lock_owner_failed"},
    {PolicyUpdateReason::policy_lock_protection_failed, "policy_lock_protection_failed"},
    {PolicyUpdateReason::policy_lock_failed, "policy_lock_failed"},
    {PolicyUpdateReason::policy_unprotected, "policy_unprotected"},
    {PolicyUpdateReason::policy_serialization_failed, "policy_serialization_failed"},
    {PolicyUpdateReason::policy_temp_create_failed, "policy_temp_create_failed"},
    {PolicyUpdateReason::policy_temp_write_failed, "policy_temp_write_failed"},
    {PolicyUpdateReason::policy_temp_owner_failed, "policy_temp_owner_failed"},
    {PolicyUpdateReason::policy_temp_sync_failed, "policy_temp_sync_failed"},
    {PolicyUpdateReason::policy_backup_failed, "policy_backup_failed"},
    {PolicyUpdateReason::policy_promote_failed, "policy_promote_failed"},
    {PolicyUpdateReason::policy_promote_restore_failed, "policy_promote_restore_failed"},
    {PolicyUpdateReason::policy_directory_sync_failed, "policy_directory_sync_failed"},
    {PolicyUpdateReason::policy_sync_restore_failed, "policy_sync_restore_failed"},
    {PolicyUpdateReason::policy_final_unreadable, "policy_final_unreadable"},
    {PolicyUpdateReason::policy_final_unreadable_restore_failed, "policy_final_unreadable_restore_failed"},
    {PolicyUpdateReason::policy_final_metadata_invalid, "policy_final_metadata_invalid"},
    {PolicyUpdateReason::policy_metadata_restore_failed, "policy_metadata_restore_failed"},
    {PolicyUpdateReason::policy_final_validation_failed, "policy_final_validation_failed"},
    {PolicyUpdateReason::policy_validation_restore_failed, "policy_validation_restore_failed"},
    {PolicyUpdateReason::policy_final_sync_failed, "policy_final_sync_failed"},
    {PolicyUpdateReason::policy_final_sync_restore_failed, "policy_final_sync_restore_failed"},
});
static_assert(REASON_TEXTS.listsCasesInOrder());

// Each step's failure of taking the lock file.
PolicyUpdateReason lockReason(LockFileFailure failure) {
    switch (failure) {
        case LockFileFailure::open_failed: return PolicyUpdateReason::policy_lock_unavailable;
        case LockFileFailure::owner_failed: return PolicyUpdateReason::policy_lock_owner_failed;
        case LockFileFailure::protection_failed: return PolicyUpdateReason::policy_lock_protection_failed;
        case LockFileFailure::lock_failed: break;
    }
    return PolicyUpdateReason::policy_lock_failed;
}

constexpr mode_t STAGED_MODE = 0600;
constexpr mode_t INSTALLED_MODE = 0644;

constexpr TemporaryNameForm TEMP_NAMES{POLICY_TEMP_PREFIX, platform::UuidCase::upper};
constexpr TemporaryNameForm BACKUP_STAGE_NAMES{POLICY_BACKUP_STAGE_PREFIX, platform::UuidCase::upper};
constexpr TemporaryNameForm BACKUP_NAMES{POLICY_BACKUP_PREFIX, platform::UuidCase::upper};

std::function<void(testing_hooks::PolicyUpdatePoint)> pointHook;

void reached(testing_hooks::PolicyUpdatePoint point) {
    if (pointHook) pointHook(point);
}

PolicyUpdateResult refused(PolicyUpdateReason reason) { return {false, std::string(REASON_TEXTS.toText(reason))}; }
PolicyUpdateResult refused(PolicyState state) { return {false, std::string(policyStateText(state))}; }
PolicyUpdateResult succeeded(PolicyUpdateReason reason) { return {true, std::string(REASON_TEXTS.toText(reason))}; }

bool ownedAsPolicy(const struct stat& status) {
    return status.st_uid == config.requiredPolicyOwnerUID && status.st_gid == config.requiredPolicyGroupGID;
}

// The item list of the document as the serialiser will see it; absent when the document is not
// an object or "items" is not an array of text.
std::optional<std::vector<std::string>> itemTexts(const json& document) {
    if (!document.is_object()) return std::nullopt;
    auto found = document.find("items");
    if (found == document.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> items;
    for (const json& element : *found) {
        if (!element.is_string()) return std::nullopt;
        items.push_back(element.get<std::string>());
    }
    return items;
}

// One update: what it holds and has set up, undone in reverse order when it ends.
class PolicyTransaction {
public:
    explicit PolicyTransaction(std::string name) : name_(std::move(name)) {}
    PolicyTransaction(const PolicyTransaction&) = delete;
    PolicyTransaction& operator=(const PolicyTransaction&) = delete;
    ~PolicyTransaction() { cleanUp(); }

    PolicyUpdateResult run(std::string_view directoryPath, std::string_view item);

private:
    // renameat within the policy directory.
    bool move(const std::string& from, const std::string& to) {
        return sys::renameat(directory_.get(), from.c_str(), directory_.get(), to.c_str()) == 0;
    }

    // Undoes the set-aside: before the promotion the policy file was never touched, and only its
    // backup copy goes; after it the copy is renamed back over the new file. True only when that
    // worked and the directory was synced.
    bool restorePreviousPolicy() {
        if (!backupOutstanding_) return false;
        const bool undone =
            promoted_ ? move(backupName_, name_) : sys::unlinkat(directory_.get(), backupName_.c_str(), 0) == 0;
        if (!undone) return false;
        backupOutstanding_ = false;
        return sys::fsync(directory_.get()) == 0;
    }

    PolicyUpdateResult failAfterSetAside(PolicyUpdateReason restored, PolicyUpdateReason restoreFailed) {
        return refused(restorePreviousPolicy() ? restored : restoreFailed);
    }

    static void closeDescriptor(UniqueFd& fd) {
        if (fd) (void)sys::close(fd.release());
    }

    void cleanUp();

    std::string name_;
    std::string tempName_;
    std::string backupName_;
    UniqueFd directory_;
    UniqueFd lock_;
    UniqueFd previous_;
    UniqueFd temp_;
    bool locked_ = false;
    bool tempExists_ = false;
    bool backupOutstanding_ = false;
    bool promoted_ = false;
    bool committed_ = false;
};

void PolicyTransaction::cleanUp() {
    if (!committed_ && backupOutstanding_) (void)restorePreviousPolicy();
    closeDescriptor(temp_);
    if (tempExists_) {
        (void)sys::unlinkat(directory_.get(), tempName_.c_str(), 0);
        tempExists_ = false;
    }
    closeDescriptor(previous_);
    if (locked_) {
        (void)sys::flock(lock_.get(), LOCK_UN);
        locked_ = false;
    }
    closeDescriptor(lock_);
    closeDescriptor(directory_);
}

PolicyUpdateResult PolicyTransaction::run(std::string_view directoryPath, std::string_view item) {
    using enum PolicyUpdateReason;
    // The directory itself, opened once; every later call names files relative to it, so a
    // path swapped above it cannot redirect the update.
    const std::string directoryText(directoryPath);
    struct stat named {};
    if (sys::lstat(directoryText.c_str(), &named) != 0) return refused(PolicyState::policy_directory_unprotected);
    directory_ = UniqueFd(sys::open(directoryText.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!directory_) return refused(PolicyState::policy_directory_unprotected);
    struct stat opened {};
    if (sys::fstat(directory_.get(), &opened) != 0 || !sameFile(named, opened) || !ownedAsPolicy(opened) ||
        (opened.st_mode & GROUP_OR_OTHER_WRITE) != 0 ||
        extendedACLState(directory_.get()) != ExtendedACLState::none) {
        return refused(PolicyState::policy_directory_unprotected);
    }

    // The lock file is root's alone, so that no other user can hold the update up.
    HeldLockFile lock = takeLockFile(directory_.get(), POLICY_LOCK_NAME,
                                     FileOwner{config.requiredPolicyOwnerUID, config.requiredPolicyGroupGID});
    if (lock.failure) return refused(lockReason(*lock.failure));
    lock_ = std::move(lock.fd);
    locked_ = true;
    // Under the lock no other update is under way: a temp or backup stage file is what a killed
    // one left.
    removeLeftovers(directory_.get(), {TEMP_NAMES, BACKUP_STAGE_NAMES}, config.requiredPolicyOwnerUID);

    previous_ = UniqueFd(sys::openat(directory_.get(), name_.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!previous_) return refused(PolicyState::policy_unreadable);
    struct stat previousStatus {};
    if (sys::fstat(previous_.get(), &previousStatus) != 0 || !S_ISREG(previousStatus.st_mode) ||
        !ownedAsPolicy(previousStatus) || (previousStatus.st_mode & GROUP_OR_OTHER_WRITE) != 0 ||
        previousStatus.st_nlink != 1 || extendedACLState(previous_.get()) != ExtendedACLState::none) {
        return refused(policy_unprotected);
    }
    std::optional<Bytes> current = readWholeFile(previous_.get());
    if (!current) return refused(PolicyState::policy_unreadable);

    PolicyLoadResult validated = parsePolicyData(*current);
    if (!validated.policy()) return refused(validated.state());
    const std::string schema = validated.policy()->schema();

    json document = parseJson(*current);
    std::optional<std::vector<std::string>> items = itemTexts(document);
    if (!items) return refused(PolicyState::policy_invalid_json);
    if (std::any_of(items->begin(), items->end(),
                    [&](const std::string& listed) { return canonicallyEqual(listed, item); })) {
        // An update killed after its promotion left its own backup beside the one before it.
        keepLatestBackup(directory_.get(), BACKUP_NAMES, config.requiredPolicyOwnerUID, std::nullopt);
        return succeeded(item_already_allowed);
    }

    items->emplace_back(item);
    // Byte order of UTF-8 is code-point order.
    std::sort(items->begin(), items->end());
    document["items"] = *items;
    std::optional<std::string> serialised = serializeJson(document);
    if (!serialised) return refused(policy_serialization_failed);
    serialised->push_back('\n');

    tempName_ = newTemporaryName(TEMP_NAMES);
    temp_ = UniqueFd(sys::openat(directory_.get(), tempName_.c_str(), CREATE_STAGED_WRITE_FLAGS, STAGED_MODE));
    if (!temp_) return refused(policy_temp_create_failed);
    tempExists_ = true;
    if (!writeAll(*serialised, temp_.get())) return refused(policy_temp_write_failed);
    if (sys::fchown(temp_.get(), config.requiredPolicyOwnerUID, config.requiredPolicyGroupGID) != 0) {
        return refused(policy_temp_owner_failed);
    }
    if (sys::fchmod(temp_.get(), INSTALLED_MODE) != 0 || !clearExtendedACL(temp_.get()) ||
        sys::fsync(temp_.get()) != 0) {
        return refused(policy_temp_sync_failed);
    }
    // The content is on disk; a close error can no longer lose it.
    closeDescriptor(temp_);

    // The previous file is set aside as a copy of the bytes validated above, with its own owner,
    // group and mode, so that the policy name keeps a whole file with one link until the rename
    // below replaces it in one step.
    backupName_ = newTemporaryName(BACKUP_NAMES);
    const BackupMetadata previousMetadata{FileOwner{previousStatus.st_uid, previousStatus.st_gid},
                                          static_cast<mode_t>(previousStatus.st_mode & 0777)};
    if (!makeBackupCopy(directory_.get(), newTemporaryName(BACKUP_STAGE_NAMES), backupName_, *current, previousMetadata)) {
        return refused(policy_backup_failed);
    }
    backupOutstanding_ = true;
    reached(testing_hooks::PolicyUpdatePoint::setAside);

    if (!move(tempName_, name_)) return failAfterSetAside(policy_promote_failed, policy_promote_restore_failed);
    tempExists_ = false;
    promoted_ = true;
    reached(testing_hooks::PolicyUpdatePoint::promoted);

    if (sys::fsync(directory_.get()) != 0) {
        return failAfterSetAside(policy_directory_sync_failed, policy_sync_restore_failed);
    }

    UniqueFd installed(sys::openat(directory_.get(), name_.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!installed) return failAfterSetAside(policy_final_unreadable, policy_final_unreadable_restore_failed);
    struct stat installedStatus {};
    const bool installedIsSound = sys::fstat(installed.get(), &installedStatus) == 0 &&
                                  S_ISREG(installedStatus.st_mode) && ownedAsPolicy(installedStatus) &&
                                  (installedStatus.st_mode & 0777) == INSTALLED_MODE &&
                                  installedStatus.st_nlink == 1 &&
                                  extendedACLState(installed.get()) == ExtendedACLState::none;
    std::optional<Bytes> landed = readWholeFile(installed.get());
    closeDescriptor(installed);
    if (!installedIsSound) return failAfterSetAside(policy_final_metadata_invalid, policy_metadata_restore_failed);
    if (!landed) return failAfterSetAside(policy_final_unreadable, policy_final_unreadable_restore_failed);

    PolicyLoadResult revalidated = parsePolicyData(*landed);
    if (!revalidated.policy() || revalidated.policy()->schema() != schema ||
        !revalidated.policy()->items().contains(item)) {
        return failAfterSetAside(policy_final_validation_failed, policy_validation_restore_failed);
    }

    if (sys::fsync(directory_.get()) != 0) {
        return failAfterSetAside(policy_final_sync_failed, policy_final_sync_restore_failed);
    }
    committed_ = true;
    // One backup is kept: this update's. Older ones, and those of updates killed halfway, go.
    keepLatestBackup(directory_.get(), BACKUP_NAMES, config.requiredPolicyOwnerUID, backupName_);
    return succeeded(item_allowed);
}

}  // namespace

std::string_view policyUpdateReasonText(PolicyUpdateReason reason) { return REASON_TEXTS.toText(reason); }

PolicyUpdateResult atomicAllowItem(std::string_view item) {
    if (geteuid() != 0) return refused(PolicyUpdateReason::root_required);
    // An item that is not valid UTF-8 is refused, never stored with replacement characters
    // that would make it equal to a different byte string.
    if (!isValidUtf8(item) || isBlank(item) || item == WILDCARD_ITEM) return refused(PolicyUpdateReason::invalid_item);

    const PathParts location = splitPath(config.POLICY_JSON);
    if (location.name.empty() || !policyDirectoriesAreProtected()) {
        return refused(PolicyState::policy_directory_unprotected);
    }

    PolicyTransaction transaction(location.name);
    return transaction.run(location.directory, item);
}

namespace testing_hooks {

void onPolicyUpdatePoint(std::function<void(PolicyUpdatePoint)> hook) { pointHook = std::move(hook); }

}  // namespace testing_hooks
}  // namespace sentrel
