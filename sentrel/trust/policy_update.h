// The only writer of the policy file: adds one item to its allow-list and replaces the file
// atomically, as root. Concurrent runs serialise on an exclusive lock in the policy directory;
// the previous file is set aside under a backup name that is kept after success, and put back
// when a step after the set-aside fails. Readers take no lock: they see the previous or the new
// file whole, except between the set-aside and the promotion, when the policy reads as missing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sentrel {

// ok is true only for "item_allowed" and "item_already_allowed"; every other reason is a
// snake_case failure code.
struct PolicyUpdateResult {
    bool ok = false;
    std::string reason;
};

// The names the update uses inside the policy directory.
inline constexpr std::string_view POLICY_LOCK_NAME = ".policy.lock";
inline constexpr std::string_view POLICY_TEMP_PREFIX = ".policy.json.sentrel-tmp-";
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
