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
#include "sentrel/trust/whole_file.h"

namespace sentrel {
namespace {

using nlohmann::json;

// Every reason the update can give, spelled once.
namespace reason {
constexpr std::string_view ROOT_REQUIRED = "root_required";
constexpr std::string_view INVALID_ITEM = "invalid_item";
// The codes that are also loader states come from the states' own table.
const std::string_view DIRECTORY_UNPROTECTED = policyStateText(PolicyState::policy_directory_unprotected);
constexpr std::string_view LOCK_UNAVAILABLE = "policy_lock_unavailable";
constexpr std::string_view LOCK_OWNER_FAILED = "policy_lock_owner_failed";
constexpr std::string_view LOCK_PROTECTION_FAILED = "policy_lock_protection_failed";
constexpr std::string_view LOCK_FAILED = "policy_lock_failed";
const std::string_view UNREADABLE = policyStateText(PolicyState::policy_unreadable);
constexpr std::string_view UNPROTECTED = "policy_unprotected";
const std::string_view INVALID_JSON = policyStateText(PolicyState::policy_invalid_json);
constexpr std::string_view ALREADY_ALLOWED = "item_already_allowed";
constexpr std::string_view SERIALIZATION_FAILED = "policy_serialization_failed";
constexpr std::string_view TEMP_CREATE_FAILED = "policy_temp_create_failed";
constexpr std::string_view TEMP_WRITE_FAILED = "policy_temp_write_failed";
constexpr std::string_view TEMP_OWNER_FAILED = "policy_temp_owner_failed";
constexpr std::string_view TEMP_SYNC_FAILED = "policy_temp_sync_failed";
constexpr std::string_view BACKUP_FAILED = "policy_backup_failed";
constexpr std::string_view PROMOTE_FAILED = "policy_promote_failed";
constexpr std::string_view PROMOTE_RESTORE_FAILED = "policy_promote_restore_failed";
constexpr std::string_view DIRECTORY_SYNC_FAILED = "policy_directory_sync_failed";
constexpr std::string_view SYNC_RESTORE_FAILED = "policy_sync_restore_failed";
constexpr std::string_view FINAL_UNREADABLE = "policy_final_unreadable";
constexpr std::string_view FINAL_UNREADABLE_RESTORE_FAILED = "policy_final_unreadable_restore_failed";
constexpr std::string_view FINAL_METADATA_INVALID = "policy_final_metadata_invalid";
constexpr std::string_view METADATA_RESTORE_FAILED = "policy_metadata_restore_failed";
constexpr std::string_view FINAL_VALIDATION_FAILED = "policy_final_validation_failed";
constexpr std::string_view VALIDATION_RESTORE_FAILED = "policy_validation_restore_failed";
constexpr std::string_view FINAL_SYNC_FAILED = "policy_final_sync_failed";
constexpr std::string_view FINAL_SYNC_RESTORE_FAILED = "policy_final_sync_restore_failed";
constexpr std::string_view ITEM_ALLOWED = "item_allowed";
}  // namespace reason

constexpr mode_t LOCK_MODE = 0600;
constexpr mode_t STAGED_MODE = 0600;
constexpr mode_t INSTALLED_MODE = 0644;

constexpr TemporaryNameForm TEMP_NAMES{POLICY_TEMP_PREFIX, platform::UuidCase::upper};
constexpr TemporaryNameForm BACKUP_STAGE_NAMES{POLICY_BACKUP_STAGE_PREFIX, platform::UuidCase::upper};
constexpr TemporaryNameForm BACKUP_NAMES{POLICY_BACKUP_PREFIX, platform::UuidCase::upper};

std::function<void(testing_hooks::PolicyUpdatePoint)> pointHook;

void reached(testing_hooks::PolicyUpdatePoint point) {
    if (pointHook) pointHook(point);
}

PolicyUpdateResult refused(std::string_view code) { return {false, std::string(code)}; }
PolicyUpdateResult succeeded(std::string_view code) { return {true, std::string(code)}; }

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

    PolicyUpdateResult failAfterSetAside(std::string_view restored, std::string_view restoreFailed) {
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
    // The directory itself, opened once; every later call names files relative to it, so a
    // path swapped above it cannot redirect the update.
    const std::string directoryText(directoryPath);
    struct stat named {};
    if (sys::lstat(directoryText.c_str(), &named) != 0) return refused(reason::DIRECTORY_UNPROTECTED);
    directory_ = UniqueFd(sys::open(directoryText.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!directory_) return refused(reason::DIRECTORY_UNPROTECTED);
    struct stat opened {};
    if (sys::fstat(directory_.get(), &opened) != 0 || !sameFile(named, opened) || !ownedAsPolicy(opened) ||
        (opened.st_mode & GROUP_OR_OTHER_WRITE) != 0 ||
        extendedACLState(directory_.get()) != ExtendedACLState::none) {
        return refused(reason::DIRECTORY_UNPROTECTED);
    }

    lock_ = UniqueFd(sys::openat(directory_.get(), std::string(POLICY_LOCK_NAME).c_str(), OPEN_LOCK_FILE_FLAGS, LOCK_MODE));
    if (!lock_) return refused(reason::LOCK_UNAVAILABLE);
    if (sys::fchown(lock_.get(), config.requiredPolicyOwnerUID, config.requiredPolicyGroupGID) != 0) {
        return refused(reason::LOCK_OWNER_FAILED);
    }
    if (sys::fchmod(lock_.get(), LOCK_MODE) != 0 || !clearExtendedACL(lock_.get())) {
        return refused(reason::LOCK_PROTECTION_FAILED);
    }
    struct stat lockStatus {};
    if (sys::fstat(lock_.get(), &lockStatus) != 0 || !ownedAsPolicy(lockStatus) ||
        (lockStatus.st_mode & 0777) != LOCK_MODE || lockStatus.st_nlink != 1 ||
        extendedACLState(lock_.get()) != ExtendedACLState::none) {
        return refused(reason::LOCK_FAILED);
    }
    if (sys::flock(lock_.get(), LOCK_EX) != 0) return refused(reason::LOCK_FAILED);
    locked_ = true;
    // Under the lock no other update is under way: a temp or backup stage file is what a killed
    // one left.
    removeLeftovers(directory_.get(), {TEMP_NAMES, BACKUP_STAGE_NAMES}, config.requiredPolicyOwnerUID);

    previous_ = UniqueFd(sys::openat(directory_.get(), name_.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!previous_) return refused(reason::UNREADABLE);
    struct stat previousStatus {};
    if (sys::fstat(previous_.get(), &previousStatus) != 0 || !S_ISREG(previousStatus.st_mode) ||
        !ownedAsPolicy(previousStatus) || (previousStatus.st_mode & GROUP_OR_OTHER_WRITE) != 0 ||
        previousStatus.st_nlink != 1 || extendedACLState(previous_.get()) != ExtendedACLState::none) {
        return refused(reason::UNPROTECTED);
    }
    std::optional<Bytes> current = readWholeFile(previous_.get());
    if (!current) return refused(reason::UNREADABLE);

    PolicyLoadResult validated = parsePolicyData(*current);
    if (!validated.policy()) return refused(policyStateText(validated.state()));
    const std::string schema = validated.policy()->schema();

    json document = parseJson(*current);
    std::optional<std::vector<std::string>> items = itemTexts(document);
    if (!items) return refused(reason::INVALID_JSON);
    if (std::any_of(items->begin(), items->end(),
                    [&](const std::string& listed) { return canonicallyEqual(listed, item); })) {
        // An update killed after its promotion left its own backup beside the one before it.
        keepLatestBackup(directory_.get(), BACKUP_NAMES, config.requiredPolicyOwnerUID, std::nullopt);
        return succeeded(reason::ALREADY_ALLOWED);
    }

    items->emplace_back(item);
    // Byte order of UTF-8 is code-point order.
    std::sort(items->begin(), items->end());
    document["items"] = *items;
    std::optional<std::string> serialised = serializeJson(document);
    if (!serialised) return refused(reason::SERIALIZATION_FAILED);
    serialised->push_back('\n');

    tempName_ = newTemporaryName(TEMP_NAMES);
    temp_ = UniqueFd(sys::openat(directory_.get(), tempName_.c_str(), CREATE_STAGED_WRITE_FLAGS, STAGED_MODE));
    if (!temp_) return refused(reason::TEMP_CREATE_FAILED);
    tempExists_ = true;
    if (!writeAll(*serialised, temp_.get())) return refused(reason::TEMP_WRITE_FAILED);
    if (sys::fchown(temp_.get(), config.requiredPolicyOwnerUID, config.requiredPolicyGroupGID) != 0) {
        return refused(reason::TEMP_OWNER_FAILED);
    }
    if (sys::fchmod(temp_.get(), INSTALLED_MODE) != 0 || !clearExtendedACL(temp_.get()) ||
        sys::fsync(temp_.get()) != 0) {
        return refused(reason::TEMP_SYNC_FAILED);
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
        return refused(reason::BACKUP_FAILED);
    }
    backupOutstanding_ = true;
    reached(testing_hooks::PolicyUpdatePoint::setAside);

    if (!move(tempName_, name_)) return failAfterSetAside(reason::PROMOTE_FAILED, reason::PROMOTE_RESTORE_FAILED);
    tempExists_ = false;
    promoted_ = true;
    reached(testing_hooks::PolicyUpdatePoint::promoted);

    if (sys::fsync(directory_.get()) != 0) {
        return failAfterSetAside(reason::DIRECTORY_SYNC_FAILED, reason::SYNC_RESTORE_FAILED);
    }

    UniqueFd installed(sys::openat(directory_.get(), name_.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!installed) return failAfterSetAside(reason::FINAL_UNREADABLE, reason::FINAL_UNREADABLE_RESTORE_FAILED);
    struct stat installedStatus {};
    const bool installedIsSound = sys::fstat(installed.get(), &installedStatus) == 0 &&
                                  S_ISREG(installedStatus.st_mode) && ownedAsPolicy(installedStatus) &&
                                  (installedStatus.st_mode & 0777) == INSTALLED_MODE &&
                                  installedStatus.st_nlink == 1 &&
                                  extendedACLState(installed.get()) == ExtendedACLState::none;
    std::optional<Bytes> landed = readWholeFile(installed.get());
    closeDescriptor(installed);
    if (!installedIsSound) return failAfterSetAside(reason::FINAL_METADATA_INVALID, reason::METADATA_RESTORE_FAILED);
    if (!landed) return failAfterSetAside(reason::FINAL_UNREADABLE, reason::FINAL_UNREADABLE_RESTORE_FAILED);

    PolicyLoadResult revalidated = parsePolicyData(*landed);
    if (!revalidated.policy() || revalidated.policy()->schema() != schema ||
        !revalidated.policy()->items().contains(item)) {
        return failAfterSetAside(reason::FINAL_VALIDATION_FAILED, reason::VALIDATION_RESTORE_FAILED);
    }

    if (sys::fsync(directory_.get()) != 0) {
        return failAfterSetAside(reason::FINAL_SYNC_FAILED, reason::FINAL_SYNC_RESTORE_FAILED);
    }
    committed_ = true;
    // One backup is kept: this update's. Older ones, and those of updates killed halfway, go.
    keepLatestBackup(directory_.get(), BACKUP_NAMES, config.requiredPolicyOwnerUID, backupName_);
    return succeeded(reason::ITEM_ALLOWED);
}

}  // namespace

PolicyUpdateResult atomicAllowItem(std::string_view item) {
    if (geteuid() != 0) return refused(reason::ROOT_REQUIRED);
    // An item that is not valid UTF-8 is refused, never stored with replacement characters
    // that would make it equal to a different byte string.
    if (!isValidUtf8(item) || isBlank(item) || item == WILDCARD_ITEM) return refused(reason::INVALID_ITEM);

    const PathParts location = splitPath(config.POLICY_JSON);
    if (location.name.empty() || !policyDirectoriesAreProtected()) return refused(reason::DIRECTORY_UNPROTECTED);

    PolicyTransaction transaction(location.name);
    return transaction.run(location.directory, item);
}

namespace testing_hooks {

void onPolicyUpdatePoint(std::function<void(PolicyUpdatePoint)> hook) { pointHook = std::move(hook); }

}  // namespace testing_hooks
}  // namespace sentrel
