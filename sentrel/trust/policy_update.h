// The only writer of the policy file: adds one item to its allow-list and replaces the file
// atomically, as root. Concurrent runs serialise on an exclusive lock in the policy directory;
// the previous file is set aside as a backup copy, put back when a step after the promotion
// fails, and kept after success as the one backup (older ones are then removed). Readers take no
// lock: at every moment, a run killed at any step included, they see the previous or the new
// file whole. What a killed run left (temp files, a second backup) the next run removes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sentrel {

// The update's reasons of its own. A failure that is also one of the loader's states
// (PolicyState: "policy_directory_unprotected", "policy_unreadable", and whatever the loader finds
// wrong with the current file) is given as that state's text.
enum class PolicyUpdateReason {
    item_allowed,
    item_already_allowed,
    root_required,
    invalid_item,
    policy_lock_unavailable,
    policy_lock_owner_failed,
    policy_lock_protection_failed,
    policy_lock_failed,
    policy_unprotected,
    policy_serialization_failed,
    policy_temp_create_failed,
    policy_temp_write_failed,
    policy_temp_owner_failed,
    policy_temp_sync_failed,
    policy_backup_failed,
    policy_promote_failed,
    policy_promote_restore_failed,
    policy_directory_sync_failed,
    policy_sync_restore_failed,
    policy_final_unreadable,
    policy_final_unreadable_restore_failed,
    policy_final_metadata_invalid,
    policy_metadata_restore_failed,
    policy_final_validation_failed,
    policy_validation_restore_failed,
    policy_final_sync_failed,
    policy_final_sync_restore_failed,
};

// The reason's text ("item_allowed", "policy_lock_failed", ...).
[[nodiscard]] std::string_view policyUpdateReasonText(PolicyUpdateReason reason);

// ok is true only for "item_allowed" and "item_already_allowed"; every other reason is a
// snake_case failure code.
struct PolicyUpdateResult {
    bool ok = false;
    std::string reason;
};

// The names the update uses inside the policy directory: the lock file, then a prefix for each
// kind of temporary file (the new content's stage file, the backup's stage file, the backup),
// each followed by an upper-case UUID.
inline constexpr std::string_view POLICY_LOCK_NAME = ".policy.lock";
inline constexpr std::string_view POLICY_TEMP_PREFIX = ".policy.json.sentrel-tmp-";
inline constexpr std::string_view POLICY_BACKUP_STAGE_PREFIX = ".policy.json.previous-stage.";
inline constexpr std::string_view POLICY_BACKUP_PREFIX = ".policy.json.previous.";

// Adds item, stored exactly as received, to "items" of POLICY_JSON. An item that is blank,
// exactly "*", or not valid UTF-8 is refused with "invalid_item" before any file is touched.
[[nodiscard]] PolicyUpdateResult atomicAllowItem(std::string_view item);

namespace testing_hooks {

// Points inside the update, reached with the lock held, where tests act as a concurrent
// reader or as someone who replaced the installed file.
enum class PolicyUpdatePoint { setAside, promoted };

// Called at each point of every later update; an empty function removes the hook.
void onPolicyUpdatePoint(std::function<void(PolicyUpdatePoint)> hook);

}  // namespace testing_hooks
}  // namespace sentrel
