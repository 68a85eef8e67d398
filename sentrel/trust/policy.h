// The root-owned policy file: which vault and field the broker reads, which items may be read at
// all, and named profiles that map environment-variable names to allowed items. Loading checks
// the file and the directories above it before a byte is trusted; nothing is cached, every load
// examines and reads the file anew.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/protected_file.h"

namespace sentrel {

// The results of loading the policy file, "valid" first. Each case's text is its name.
enum class PolicyState {
    valid,
    policy_missing,
    policy_not_regular,
    policy_wrong_owner,
    policy_wrong_group,
    policy_unsafe_permissions,
    policy_multiple_links,
    policy_acl_untrusted,
    policy_directory_unprotected,
    policy_unreadable,
    policy_invalid_json,
    policy_invalid_schema,
    policy_wildcard_item,
};

[[nodiscard]] std::string_view policyStateText(PolicyState state);

// Exactly one of the 13 texts gives its state; any other text gives none.
[[nodiscard]] std::optional<PolicyState> policyStateFromText(std::string_view text);

inline constexpr std::string_view POLICY_SCHEMA_V1 = "sentrel-policy.v1";
inline constexpr std::string_view POLICY_SCHEMA_V2 = "sentrel-policy.v2";
// Refused as an item outright: it never acts as a wildcard, and a policy that lists it does not load.
inline constexpr std::string_view WILDCARD_ITEM = "*";

// Variable name → item name, variable names in byte order (they are ASCII).
using PolicyProfile = CanonicalTextMap<std::string>;
// Profile name → profile.
using PolicyProfiles = CanonicalTextMap<PolicyProfile>;

// A validated policy. Every text is kept exactly as written; item, profile and variable names
// are looked up under canonical equivalence.
class SentrelPolicy {
public:
    SentrelPolicy(std::string schema, std::string vault, std::string field, CanonicalTextSet items,
                  PolicyProfiles profiles)
        : schema_(std::move(schema)),
          vault_(std::move(vault)),
          field_(std::move(field)),
          items_(std::move(items)),
          profiles_(std::move(profiles)) {}

    [[nodiscard]] const std::string& schema() const { return schema_; }
    [[nodiscard]] const std::string& vault() const { return vault_; }
    [[nodiscard]] const std::string& field() const { return field_; }
    [[nodiscard]] const CanonicalTextSet& items() const { return items_; }
    // Empty for "sentrel-policy.v1".
    [[nodiscard]] const PolicyProfiles& profiles() const { return profiles_; }

    friend bool operator==(const SentrelPolicy&, const SentrelPolicy&) = default;

private:
    std::string schema_;
    std::string vault_;
    std::string field_;
    CanonicalTextSet items_;
    PolicyProfiles profiles_;
};

class PolicyLoadResult {
public:
    // policy is kept only with the state valid, so no refusal ever carries a partial policy.
    PolicyLoadResult(PolicyState state, std::optional<SentrelPolicy> policy)
        : state_(state), policy_(state == PolicyState::valid ? std::move(policy) : std::nullopt) {}

    [[nodiscard]] static PolicyLoadResult failed(PolicyState state) { return {state, std::nullopt}; }

    [[nodiscard]] PolicyState state() const { return state_; }
    [[nodiscard]] const std::optional<SentrelPolicy>& policy() const { return policy_; }

private:
    PolicyState state_;
    std::optional<SentrelPolicy> policy_;
};

// Examines, reads and validates the file at POLICY_JSON. The first failed check decides the
// state; the one descriptor it opens is closed on every path. A load that overlaps an update
// sees the old or the new file whole, or reports it missing or unreadable.
[[nodiscard]] PolicyLoadResult loadPolicy();

// Validates the bytes of a policy document: "valid", "policy_invalid_json",
// "policy_invalid_schema" or "policy_wildcard_item".
[[nodiscard]] PolicyLoadResult parsePolicyData(std::span<const std::uint8_t> bytes);
[[nodiscard]] PolicyLoadResult parsePolicyData(std::string_view bytes);

// A profile may set only plain names that cannot change how a child program loads or runs: an
// ASCII letter or underscore followed by ASCII letters, digits and underscores, none of the
// shell's and interpreters' control variables, and no loader variable (DYLD_, LD_).
[[nodiscard]] bool profileEnvironmentNameIsAllowed(std::string_view name);

}  // namespace sentrel
