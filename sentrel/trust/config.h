// The broker's fixed, process-wide configuration: set once by the entry point before the
// command word is looked at, and only read afterwards (tests point it at a temporary tree).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sentrel {

using Bytes = std::vector<std::uint8_t>;

struct Configuration {
    // The effective user's home from the user database, without a trailing "/". Empty when the
    // database gives no usable home; then every path derived from it is empty too, so that no
    // command can fall back to a path under "/" (commands call requireHome first).
    std::string HOME;
    std::string POLICY_JSON;
    std::uint32_t requiredPolicyOwnerUID = 0;
    std::uint32_t requiredPolicyGroupGID = 0;
    std::vector<std::string> POLICY_PROTECTED_DIRECTORIES;
    std::string FROZEN_OP_PATH;
    std::vector<std::string> OP_SOURCE_CANDIDATES;
    std::vector<std::string> OP_ANCHOR_DIRECTORIES;
    std::vector<std::string> OP_MANAGED_DIRECTORIES;
    std::uint32_t requiredFrozenOwnerUID = 0;
    std::uint32_t requiredFrozenGroupGID = 0;
    std::string OP_SIGNATURE_REQUIREMENT;
    // The platform's trusted code-signing anchor keys: the stand-in for the system trust store.
    std::string CODE_SIGNING_ANCHORS;
    std::string STATE_DIR;
    std::string SECRETS_DIR;
    std::string RUN_DIR;
    std::string LOG_DIR;
    std::string MASTER_ENC;
    std::string SOCK_PATH;
    std::string AUDIT_LOG;
    std::string MAGIC;
    std::uint8_t VERSION = 0;
    std::uint32_t KDF_ROUNDS = 0;
    std::int64_t MAX_MASTER_ENC_BYTES = 0;
    std::optional<Bytes> processCdhash;
    // The number of code bytes this program's signature covers, set with processCdhash from the
    // same validation: the same program has the same length, so a peer claiming another is
    // refused before its code is hashed. Absent, no peer's length is compared.
    std::optional<std::uint64_t> processCodeLength;
    bool auditBroken = false;
};

// The one instance, read by name everywhere (config.POLICY_JSON, config.auditBroken, ...).
extern Configuration config;

// The fixed values for a given home, in the order the entry point sets them; processCdhash
// and processCodeLength are left absent and auditBroken false. An empty home gives empty
// home-derived paths.
[[nodiscard]] Configuration fixedConfiguration(const std::string& home);

// The effective user's home as the user database reports it, trailing "/" removed; absent when
// there is no entry or the home is empty, relative, or nothing but slashes.
[[nodiscard]] std::optional<std::string> homeOfEffectiveUser();

// The rule homeOfEffectiveUser applies to the user database's home field.
[[nodiscard]] std::optional<std::string> usableHome(std::optional<std::string> recorded);

// Stops with exit 5 unless HOME is usable: called by every command that touches a path under it.
void requireHome();

}  // namespace sentrel
