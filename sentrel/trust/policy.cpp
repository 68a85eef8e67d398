/*
 * Loads the policy from the protected root file and checks it member by member, giving a
 * PolicyState for each way it can fail. loadPolicy reads through readProtectedRootFile, maps each
 * read failure to its own state and hands readable contents to parsePolicyData. The parse runs in
 * a fixed order: a scan refusing duplicate keys, the JSON parse, the four shared members and their
 * types, the items, the members the schema allows, and the wildcard last. Profiles, accepted only
 * under POLICY_SCHEMA_V2, may name only items already listed and variable names that
 * profileEnvironmentNameIsAllowed accepts.
 */
#include "sentrel/trust/policy.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "sentrel/trust/json_parse.h"
#include "sentrel/trust/strict_json.h"
#include "sentrel/trust/text_table.h"

namespace sentrel {
namespace {

using nlohmann::json;

// Each PolicyState paired with its text; the static_assert below runs listsCasesInOrder at compile
// time, so a table that fails it does not build.
constexpr auto POLICY_STATE_TEXTS = textTable<PolicyState>({
    {PolicyState::valid, "valid"},
    {PolicyState::policy_missing, "policy_missing"},
    {PolicyState::policy_not_regular, "policy_not_regular"},
    {PolicyState::policy_wrong_owner, "policy_wrong_owner"},
    {PolicyState::policy_wrong_group, "policy_wrong_group"},
    {PolicyState::policy_unsafe_permissions, "policy_unsafe_permissions"},
    {PolicyState::policy_multiple_links, "policy_multiple_links"},
    {PolicyState::policy_acl_untrusted, "policy_acl_untrusted"},
    {PolicyState::policy_directory_unprotected, "policy_directory_unprotected"},
    {PolicyState::policy_unreadable, "policy_unreadable"},
    {PolicyState::policy_invalid_json, "policy_invalid_json"},
    {PolicyState::policy_invalid_schema, "policy_invalid_schema"},
    {PolicyState::policy_wildcard_item, "policy_wildcard_item"},
});
static_assert(POLICY_STATE_TEXTS.listsCasesInOrder());

// Shell, interpreter and runtime variables that change what a child program loads or runs.
constexpr std::array<std::string_view, 23> RESERVED_ENVIRONMENT_NAMES{
    "PATH",     "HOME",      "SHELL",          "USER",         "LOGNAME",    "TMPDIR",
    "IFS",      "CDPATH",    "ENV",            "BASH_ENV",     "BASHOPTS",   "SHELLOPTS",
    "PROMPT_COMMAND",        "PS4",            "NODE_OPTIONS", "PYTHONPATH", "PYTHONHOME",
    "RUBYOPT",  "RUBYLIB",   "PERL5OPT",       "PERL5LIB",     "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
};

PolicyLoadResult failed(PolicyState state) { return PolicyLoadResult::failed(state); }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A non-blank text value, or absent.
std::optional<std::string> nonBlankText(const json& value) {
    // A null, number or other non-string value is treated the same as a blank one.
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (isBlank(text)) return std::nullopt;
    return text;
}

// The object's members by key under canonical equivalence (the scan has already refused two
// equivalent keys in one object).
std::optional<CanonicalTextMap<const json*>> membersOf(const json& object) {
    CanonicalTextMap<const json*> members;
    for (const auto& [key, value] : object.items()) {
        // A refused insert means two keys are equivalent; parsePolicyData reports that as
        // policy_invalid_json.
        if (!members.insert(key, &value)) return std::nullopt;
    }
    return members;
}

const json* member(const CanonicalTextMap<const json*>& members, std::string_view key) {
    const auto* entry = members.find(key);
    return entry == nullptr ? nullptr : entry->value;
}

// The size is compared first: a V1 document that also has "profiles" holds 5 members against 4
// keys and fails even though every key is present.
bool hasExactly(const CanonicalTextMap<const json*>& members, std::initializer_list<std::string_view> keys) {
    if (members.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return members.contains(key); });
}

// Each profile name must be non-blank and map to an object whose keys are allowed variable names
// and whose values are non-blank texts already in items; one bad entry makes the whole profiles
// value absent. An empty object, or a profile with no variables, passes.
std::optional<PolicyProfiles> parseProfiles(const json& value, const CanonicalTextSet& items) {
    if (!value.is_object()) return std::nullopt;
    PolicyProfiles profiles;
    for (const auto& [profileName, profileValue] : value.items()) {
        if (isBlank(profileName) || !profileValue.is_object()) return std::nullopt;
        PolicyProfile profile;
        for (const auto& [variable, itemValue] : profileValue.items()) {
            if (!profileEnvironmentNameIsAllowed(variable)) return std::nullopt;
            std::optional<std::string> item = nonBlankText(itemValue);
            if (!item || !items.contains(*item)) return std::nullopt;
            // A refused insert is a second variable equivalent to one already in this profile.
            if (!profile.insert(variable, std::move(*item))) return std::nullopt;
        }
        if (!profiles.insert(profileName, std::move(profile))) return std::nullopt;
    }
    return profiles;
}

}  // namespace

std::string_view policyStateText(PolicyState state) { return POLICY_STATE_TEXTS.toText(state); }

std::optional<PolicyState> policyStateFromText(std::string_view text) { return POLICY_STATE_TEXTS.fromText(text); }

PolicyLoadResult parsePolicyData(std::span<const std::uint8_t> bytes) {
    // The scan also bounds the nesting depth, so the parse below never meets a document deep
    // enough to exhaust the stack.
    if (!jsonHasNoDuplicateKeys(bytes)) return failed(PolicyState::policy_invalid_json);
    json document = parseJson(bytes);
    // A top-level array or scalar counts as invalid JSON, not as an invalid schema.
    if (document.is_discarded() || !document.is_object()) return failed(PolicyState::policy_invalid_json);

    std::optional<CanonicalTextMap<const json*>> members = membersOf(document);
    if (!members) return failed(PolicyState::policy_invalid_json);

    const json* schemaValue = member(*members, "_schema");
    const json* vaultValue = member(*members, "vault");
    const json* fieldValue = member(*members, "field");
    const json* itemsValue = member(*members, "items");
    // The four shared members are checked before the schema value is compared, so a document
    // missing one reports policy_invalid_schema whatever its schema.
    if (schemaValue == nullptr || !schemaValue->is_string() || vaultValue == nullptr || !vaultValue->is_string() ||
        fieldValue == nullptr || !fieldValue->is_string() || itemsValue == nullptr || !itemsValue->is_array()) {
        return failed(PolicyState::policy_invalid_schema);
    }
    std::vector<std::string> itemList;
    for (const json& element : *itemsValue) {
        if (!element.is_string()) return failed(PolicyState::policy_invalid_schema);
        // Every element must be a string before any is checked for blanks.
        itemList.push_back(element.get<std::string>());
    }
    const auto& schema = schemaValue->get_ref<const std::string&>();
    const auto& vault = vaultValue->get_ref<const std::string&>();
    const auto& field = fieldValue->get_ref<const std::string&>();

    if (isBlank(vault) || isBlank(field)) return failed(PolicyState::policy_invalid_schema);
    if (std::any_of(itemList.begin(), itemList.end(), [](const std::string& item) { return isBlank(item); })) {
        return failed(PolicyState::policy_invalid_schema);
    }
    CanonicalTextSet items;
    for (const std::string& item : itemList) {
        // Equivalence is the set's canonical one, so two texts that differ in raw bytes can still
        // collide here.
        if (!items.insert(item)) return failed(PolicyState::policy_invalid_schema);  // a duplicate
    }

    PolicyProfiles profiles;
    // The schema text is compared exactly; any other value, including a blank one, fails below.
    if (schema == POLICY_SCHEMA_V1) {
        if (!hasExactly(*members, {"_schema", "vault", "field", "items"})) {
            return failed(PolicyState::policy_invalid_schema);
        }
    } else if (schema == POLICY_SCHEMA_V2) {
        if (!hasExactly(*members, {"_schema", "vault", "field", "items", "profiles"})) {
            return failed(PolicyState::policy_invalid_schema);
        }
        // Non-null here, since hasExactly has just confirmed "profiles" is a member.
        std::optional<PolicyProfiles> parsed = parseProfiles(*member(*members, "profiles"), items);
        if (!parsed) return failed(PolicyState::policy_invalid_schema);
        profiles = std::move(*parsed);
    } else {
        return failed(PolicyState::policy_invalid_schema);
    }

    // Last, so that a file that also breaks another rule reports that rule.
    if (std::find(itemList.begin(), itemList.end(), WILDCARD_ITEM) != itemList.end()) {
        return failed(PolicyState::policy_wildcard_item);
    }
    return {PolicyState::valid, SentrelPolicy(schema, vault, field, std::move(items), std::move(profiles))};
}

PolicyLoadResult parsePolicyData(std::string_view bytes) {
    // Views the same bytes as unsigned; the span borrows them only for the duration of the call.
    return parsePolicyData(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

PolicyLoadResult loadPolicy() {
    ProtectedFileRead read = readProtectedRootFile(config.POLICY_JSON);
    // An absent failure means the read succeeded and its contents can be parsed.
    if (!read.failure()) return parsePolicyData(read.contents());
    switch (*read.failure()) {
        case ProtectedFileFailure::missing:
            return failed(PolicyState::policy_missing);
        case ProtectedFileFailure::not_regular:
            return failed(PolicyState::policy_not_regular);
        case ProtectedFileFailure::directory_unprotected:
            return failed(PolicyState::policy_directory_unprotected);
        case ProtectedFileFailure::wrong_owner:
            return failed(PolicyState::policy_wrong_owner);
        case ProtectedFileFailure::wrong_group:
            return failed(PolicyState::policy_wrong_group);
        case ProtectedFileFailure::unsafe_permissions:
            return failed(PolicyState::policy_unsafe_permissions);
        case ProtectedFileFailure::multiple_links:
            return failed(PolicyState::policy_multiple_links);
        case ProtectedFileFailure::acl_untrusted:
            return failed(PolicyState::policy_acl_untrusted);
        // Falls to the return below, which also covers any value the switch does not list.
        case ProtectedFileFailure::unreadable:
            break;
    }
    return failed(PolicyState::policy_unreadable);
}

bool profileEnvironmentNameIsAllowed(std::string_view name) {
    // The first character must be an ASCII letter or underscore, the rest letters, digits or
    // underscores: "_X1" passes, while "1X" and "MY-VAR" fail.
    if (name.empty() || !(isAsciiLetter(name.front()) || name.front() == '_')) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_'; })) {
        return false;
    }
    if (std::find(RESERVED_ENVIRONMENT_NAMES.begin(), RESERVED_ENVIRONMENT_NAMES.end(), name) !=
        RESERVED_ENVIRONMENT_NAMES.end()) {
        return false;
    }
    // Both prefixes include the underscore and are case-sensitive: "LD_PRELOAD" is refused, while
    // "LDFLAGS" passes.
    return !name.starts_with("DYLD_") && !name.starts_with("LD_");
}

}  // namespace sentrel
