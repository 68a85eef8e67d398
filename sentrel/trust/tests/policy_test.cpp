/*
 * Tests the policy module in four groups: state names and their text forms, parsePolicyData over a
 * table of documents, the allowed names for profile environment variables, and loadPolicy against
 * files on disk. The parser and name tests work on strings alone. The loader tests need root: each
 * builds a RootOwnedTree, changes the owner, mode, links or ACLs of the policy file or its
 * directories, and checks the resulting PolicyState. Some loader tests use the testing_hooks
 * system-call seam, which fails the nth call of a given kind with a chosen errno; the fixture's
 * TearDown resets it so that no injection or call count reaches the next test.
 */
#include "sentrel/trust/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/trust/strict_json.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {

// Failure messages name the state.
void PrintTo(PolicyState state, std::ostream* out) { *out << policyStateText(state); }

namespace {

using namespace sentrel::testing;

// This and the next constant are canonically equivalent spellings of the same text, so the tests
// can show that duplicates are found through normalization while the written spelling is kept.
const std::string E_ACUTE = "\xC3\xA9";             // U+00E9
const std::string E_COMBINING_ACUTE = "e\xCC\x81";  // e + U+0301

// The smallest valid version-one document; its items are out of order ("db" before "api") so that
// a later test can show that texts() returns them sorted.
const std::string VALID_V1 = R"({"_schema":"sentrel-policy.v1","vault":"Ops","field":"password","items":["db","api"]})";

// Splices raw JSON text into a version-one document, so callers pass quoted strings for string
// values; v1("[]", "7"), for example, makes the vault the number 7.
std::string v1(const std::string& items, const std::string& vault = R"("Ops")", const std::string& field = R"("password")") {
    return R"({"_schema":"sentrel-policy.v1","vault":)" + vault + R"(,"field":)" + field + R"(,"items":)" + items + "}";
}

// Builds a version-two document with a fixed vault and field; both items and profiles are raw JSON
// text, and a profiles key is always present.
std::string v2(const std::string& items, const std::string& profiles) {
    return R"({"_schema":"sentrel-policy.v2","vault":"Ops","field":"password","items":)" + items +
           R"(,"profiles":)" + profiles + "}";
}

// ---- PolicyState texts ----

TEST(PolicyState, EveryTextNamesItsStateAndNothingElseDoes) {
    // The order of this list must follow the enumerator order of PolicyState, because the loop
    // compares each text's index with the numeric value of the state it maps to.
    const std::vector<std::string> texts = {
        "valid", "policy_missing", "policy_not_regular", "policy_wrong_owner", "policy_wrong_group",
        "policy_unsafe_permissions", "policy_multiple_links", "policy_acl_untrusted",
        "policy_directory_unprotected", "policy_unreadable", "policy_invalid_json", "policy_invalid_schema",
        "policy_wildcard_item",
    };
    // Each text must map to its state and back again, which checks both directions of the mapping
    // against one list.
    for (std::size_t index = 0; index < texts.size(); ++index) {
        std::optional<PolicyState> state = policyStateFromText(texts[index]);
        ASSERT_TRUE(state.has_value()) << texts[index];
        EXPECT_EQ(static_cast<std::size_t>(*state), index) << texts[index];
        EXPECT_EQ(policyStateText(*state), texts[index]);
    }
    // Only exact matches count: an empty string, other letter case, a trailing space and prefixes
    // or suffixes of real texts all map to no state.
    for (const char* other : {"", "VALID", "Valid", "policy_missing ", "policy", "missing"}) {
        EXPECT_FALSE(policyStateFromText(other).has_value()) << other;
    }
}

// ---- parsePolicyData ----

struct ParseCase {
    // Printed with a failing expectation so the failing row can be found.
    const char* name;
    // Raw document text handed to the parser unchanged.
    std::string document;
    // Expected result; a policy must be present exactly when this is valid.
    PolicyState state;
};

// Gives depth opening brackets followed by as many closing ones, so deepValue(3) is "[[[]]]", an
// array nested three deep.
std::string deepValue(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Read by group: blank means Unicode whitespace (tab, U+0085, U+2028, U+3000), but a zero-width
// space or a NUL still counts as content; a repeated item is a schema error, a repeated key a JSON
// error, and profile names that are canonically equivalent count as repeated keys. The wildcard
// state is reported only for a document that is otherwise sound, so an unknown schema, a blank
// vault, a repeated wildcard or a refused variable name all outrank it, and " *" is an ordinary
// item.
std::vector<ParseCase> parseCases() {
    using S = PolicyState;
    return {
        {"v1 valid", VALID_V1, S::valid},
        {"v1 with no items", v1("[]"), S::valid},
        {"v1 with profiles", VALID_V1.substr(0, VALID_V1.size() - 1) + R"(,"profiles":{}})", S::policy_invalid_schema},
        {"v2 valid", v2(R"(["db","api"])", R"({"dev":{"DB_PASSWORD":"db","api_key":"api"}})"), S::valid},
        {"v2 without profiles", R"({"_schema":"sentrel-policy.v2","vault":"Ops","field":"password","items":["db"]})",
         S::policy_invalid_schema},
        {"v2 with empty profiles", v2(R"(["db"])", "{}"), S::valid},
        {"v2 with an empty profile", v2(R"(["db"])", R"({"dev":{}})"), S::valid},
        {"unknown schema", R"({"_schema":"sentrel-policy.v3","vault":"Ops","field":"f","items":[]})",
         S::policy_invalid_schema},
        {"missing field", R"({"_schema":"sentrel-policy.v1","vault":"Ops","items":[]})", S::policy_invalid_schema},
        {"extra key", R"({"_schema":"sentrel-policy.v1","vault":"Ops","field":"f","items":[],"x":1})",
         S::policy_invalid_schema},
        {"vault a number", v1("[]", "7"), S::policy_invalid_schema},
        {"items not an array", v1(R"("db")"), S::policy_invalid_schema},
        {"an item not a string", v1(R"(["db",1])"), S::policy_invalid_schema},
        {"key written with an escape", R"({"_schema":"sentrel-policy.v1","\u0076ault":"Ops","field":"f","items":[]})",
         S::valid},
        // Blank values.
        {"vault spaces only", v1("[]", R"("   ")"), S::policy_invalid_schema},
        {"field a line separator only", v1("[]", R"("Ops")", R"("\u2028")"), S::policy_invalid_schema},
        {"item a tab only", v1(R"(["\t"])"), S::policy_invalid_schema},
        {"item an ideographic space only", v1(R"(["\u3000"])"), S::policy_invalid_schema},
        {"item a next-line character only", v1(R"(["\u0085"])"), S::policy_invalid_schema},
        {"item a paragraph separator and a vertical tab", v1(R"(["\u2029\u000b"])"), S::policy_invalid_schema},
        {"item a zero-width space is not blank", v1(R"(["\u200b"])"), S::valid},
        {"item a NUL is not blank", v1(R"(["\u0000"])"), S::valid},
        {"vault with surrounding spaces", v1("[]", R"(" Ops ")"), S::valid},
        // Duplicates.
        {"the same item twice", v1(R"(["db","db"])"), S::policy_invalid_schema},
        {"canonically equivalent items", v1("[\"caf" + E_ACUTE + "\",\"caf" + E_COMBINING_ACUTE + "\"]"),
         S::policy_invalid_schema},
        {"items differing in case", v1(R"(["DB","db"])"), S::valid},
        {"items differing by a space", v1(R"(["db"," db"])"), S::valid},
        {"the same key twice", R"({"_schema":"sentrel-policy.v1","vault":"a","vault":"b","field":"f","items":[]})",
         S::policy_invalid_json},
        {"canonically equivalent profile names", v2(R"(["db"])", "{\"" + E_ACUTE + "\":{},\"" + E_COMBINING_ACUTE + "\":{}}"),
         S::policy_invalid_json},
        // Wildcard.
        {"wildcard alone", v1(R"(["*"])"), S::policy_wildcard_item},
        {"wildcard among items", v1(R"(["db","*"])"), S::policy_wildcard_item},
        {"wildcard used by a profile", v2(R"(["*"])", R"({"all":{"ALL":"*"}})"), S::policy_wildcard_item},
        {"wildcard with an unknown schema", R"({"_schema":"x","vault":"Ops","field":"f","items":["*"]})",
         S::policy_invalid_schema},
        {"wildcard with a blank vault", v1(R"(["*"])", R"(" ")"), S::policy_invalid_schema},
        {"wildcard twice", v1(R"(["*","*"])"), S::policy_invalid_schema},
        {"wildcard with a bad profile", v2(R"(["*"])", R"({"all":{"PATH":"*"}})"), S::policy_invalid_schema},
        {"wildcard with a space is an ordinary item", v1(R"([" *"])"), S::valid},
        // Profiles.
        {"profile item not among items", v2(R"(["db"])", R"({"dev":{"DB":"api"}})"), S::policy_invalid_schema},
        {"profile item canonically equal to an item",
         v2("[\"caf" + E_ACUTE + "\"]", "{\"dev\":{\"CAFE\":\"caf" + E_COMBINING_ACUTE + "\"}}"), S::valid},
        {"profile item differing in case", v2(R"(["db"])", R"({"dev":{"DB":"DB"}})"), S::policy_invalid_schema},
        {"profile variable not allowed", v2(R"(["db"])", R"({"dev":{"LD_PRELOAD":"db"}})"), S::policy_invalid_schema},
        {"profile name blank", v2(R"(["db"])", R"({" ":{"DB":"db"}})"), S::policy_invalid_schema},
        {"profile name empty", v2(R"(["db"])", R"({"":{"DB":"db"}})"), S::policy_invalid_schema},
        {"profile not an object", v2(R"(["db"])", R"({"dev":["db"]})"), S::policy_invalid_schema},
        {"profiles not an object", v2(R"(["db"])", R"([])"), S::policy_invalid_schema},
        {"profile item a number", v2(R"(["db"])", R"({"dev":{"DB":1}})"), S::policy_invalid_schema},
        {"profile item blank", v2(R"(["db"])", R"({"dev":{"DB":" "}})"), S::policy_invalid_schema},
        // Not a policy object.
        {"a bare string", R"("sentrel-policy.v1")", S::policy_invalid_json},
        {"an array", "[]", S::policy_invalid_json},
        {"a number", "1", S::policy_invalid_json},
        {"empty", "", S::policy_invalid_json},
        {"misspelt literal", v1(R"([tru])"), S::policy_invalid_json},
        {"trailing comma", v1(R"(["db",])"), S::policy_invalid_json},
        {"byte-order mark", "\xEF\xBB\xBF" + VALID_V1, S::policy_invalid_json},
        {"byte-order mark before a bare string", "\xEF\xBB\xBF\"x\"", S::policy_invalid_json},
        {"invalid UTF-8 in an item", v1("[\"db\xFF\"]"), S::policy_invalid_json},
        {"number out of range", VALID_V1.substr(0, VALID_V1.size() - 1) + R"(,"x":1e400})", S::policy_invalid_json},
        {"nesting past the limit", v1(deepValue(MAX_JSON_NESTING_DEPTH)), S::policy_invalid_json},
        {"nesting within the limit", v1(deepValue(MAX_JSON_NESTING_DEPTH - 1)), S::policy_invalid_schema},
        {"nesting a hundred thousand deep", v1(deepValue(100000)), S::policy_invalid_json},
    };
}

// Each row must give its expected state, and a policy exactly when that state is valid, so no
// failing document may still hand back a policy.
TEST(ParsePolicyData, TableOfDocuments) {
    for (const ParseCase& parse : parseCases()) {
        PolicyLoadResult result = parsePolicyData(parse.document);
        EXPECT_EQ(result.state(), parse.state) << parse.name;
        EXPECT_EQ(result.policy().has_value(), parse.state == PolicyState::valid) << parse.name;
    }
}

// No text is trimmed or normalized on the way in: the vault keeps its spaces, the decomposed item
// keeps its spelling, and the profile named "dev " cannot be found as "dev".
TEST(ParsePolicyData, KeepsEveryTextExactlyAsWritten) {
    PolicyLoadResult result = parsePolicyData(
        R"({"_schema":"sentrel-policy.v2","vault":" Ops ","field":"pass word","items":[" db","caf)" + E_COMBINING_ACUTE +
        R"("],"profiles":{"dev ":{"B_VAR":" db","A_VAR":"caf)" + E_ACUTE + R"("}}})");
    // The remaining checks dereference the policy, so a non-valid state stops the test here.
    ASSERT_EQ(result.state(), PolicyState::valid);
    const SentrelPolicy& policy = *result.policy();
    EXPECT_EQ(policy.schema(), "sentrel-policy.v2");
    EXPECT_EQ(policy.vault(), " Ops ");
    EXPECT_EQ(policy.field(), "pass word");
    EXPECT_EQ(policy.items().size(), 2u);
    EXPECT_TRUE(policy.items().contains(" db"));
    EXPECT_FALSE(policy.items().contains("db"));
    // Stored decomposed as written, found in either composition.
    EXPECT_TRUE(policy.items().contains("caf" + E_ACUTE));
    EXPECT_TRUE(policy.items().contains("caf" + E_COMBINING_ACUTE));
    // texts() returns the stored spelling, so the decomposed form must be among them and not the
    // precomposed one.
    std::vector<std::string> items = policy.items().texts();
    EXPECT_NE(std::find(items.begin(), items.end(), "caf" + E_COMBINING_ACUTE), items.end());

    ASSERT_EQ(policy.profiles().size(), 1u);
    EXPECT_EQ(policy.profiles().find("dev"), nullptr);
    const auto* profile = policy.profiles().find("dev ");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->written, "dev ");
    // entries() is ordered by variable name, so A_VAR comes first although it was written second.
    auto entries = profile->value.entries();
    ASSERT_EQ(entries.size(), 2u);
    // In variable-name order, each mapped to the item text as written in the profile.
    EXPECT_EQ(entries[0]->written, "A_VAR");
    EXPECT_EQ(entries[0]->value, "caf" + E_ACUTE);
    EXPECT_EQ(entries[1]->written, "B_VAR");
    EXPECT_EQ(entries[1]->value, " db");
}

TEST(ParsePolicyData, VersionOneHasNoProfiles) {
    PolicyLoadResult result = parsePolicyData(VALID_V1);
    ASSERT_TRUE(result.policy().has_value());
    EXPECT_TRUE(result.policy()->profiles().empty());
    // texts() comes back sorted, "api" before "db", although the document lists "db" first.
    EXPECT_EQ(result.policy()->items().texts(), (std::vector<std::string>{"api", "db"}));
}

// ---- profileEnvironmentNameIsAllowed ----

TEST(ProfileEnvironmentNameIsAllowed, PlainNamesOnly) {
    // Only the exact reserved names and the leading LD_ and DYLD_ prefixes are refused, so
    // lower-case forms, names that only contain LD, a bare "LD" or "DYLD", and "_JAVA_OPTIONS_X"
    // all pass.
    for (const char* allowed : {"path", "LD", "DYLD", "XLD_X", "_X", "_", "A1", "a", "DB_PASSWORD", "ld_preload",
                                "MY_LD_PATH", "PATH2", "_JAVA_OPTIONS_X"}) {
        EXPECT_TRUE(profileEnvironmentNameIsAllowed(allowed)) << allowed;
    }
    // Refused by the pattern: a leading digit, a hyphen, an equals sign, spaces, a trailing
    // newline, an embedded NUL (the length of 3 keeps it in the string), an empty name and
    // non-ASCII letters; the bare prefixes "LD_" and "DYLD_" are refused as well.
    const std::vector<std::string> refused = {
        "PATH", "LD_PRELOAD", "DYLD_INSERT_LIBRARIES", "LD_", "DYLD_", "9A", "A-B", "", " A", "A ", "A=B",
        "\xC3\x89T\xC3\x89",  // a non-ASCII letter
        "NAME\n", std::string("A\0B", 3),
        // Every reserved name, exactly; the pattern alone would allow them.
        "HOME", "SHELL", "USER", "LOGNAME", "TMPDIR", "IFS", "CDPATH", "ENV", "BASH_ENV", "BASHOPTS", "SHELLOPTS",
        "PROMPT_COMMAND", "PS4", "NODE_OPTIONS", "PYTHONPATH", "PYTHONHOME", "RUBYOPT", "RUBYLIB", "PERL5OPT",
        "PERL5LIB", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
    };
    // Each name is refused on its own, so one accepted name cannot hide behind the others.
    for (const std::string& name : refused) EXPECT_FALSE(profileEnvironmentNameIsAllowed(name)) << name;
}

TEST(ProfileEnvironmentNameIsAllowed, ReservedNamesCompareCaseSensitively) {
    // The reserved list matches case-sensitively, so a change of case turns each reserved name
    // into an allowed one.
    for (const char* name : {"Path", "home", "Ifs", "bash_env"}) EXPECT_TRUE(profileEnvironmentNameIsAllowed(name)) << name;
}

// ---- loadPolicy ----

class LoadPolicy : public ::testing::Test {
protected:
    // Every test here changes owners and modes, so it fails without root instead of running with
    // checks that cannot pass.
    void SetUp() override { ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT; }
    // Clears injected failures and call counts so that they cannot reach the next test.
    void TearDown() override { testing_hooks::resetSystemCalls(); }

    // gtest builds a fresh fixture, and so a fresh tree, for each test.
    RootOwnedTree tree;
};

// The baseline: a root-owned 0644 file under protected directories loads and its content is
// reachable.
TEST_F(LoadPolicy, LoadsARootOwnedFileWithMode0644) {
    tree.writePolicy(VALID_V1, 0644);
    PolicyLoadResult result = loadPolicy();
    ASSERT_EQ(result.state(), PolicyState::valid);
    EXPECT_EQ(result.policy()->vault(), "Ops");
    EXPECT_TRUE(result.policy()->items().contains("db"));
}

// A missing file is reported as missing even when a directory above it is unprotected, so the
// check for the file comes before the directory checks.
TEST_F(LoadPolicy, MissingFileIsMissingEvenBelowAnUnprotectedDirectory) {
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_missing);
    setMode(tree.root() + "/usr/local/etc", 0775);
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_missing);
}

// A symbolic link to a valid file is refused even though its target would load, so the loader does
// not follow the final link.
TEST_F(LoadPolicy, SymbolicLinkOrDirectoryIsNotRegular) {
    std::string target = tree.inPolicyDirectory("real.json");
    writeFile(target, VALID_V1, 0644);
    ASSERT_EQ(symlink(target.c_str(), tree.policyPath().c_str()), 0);
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_not_regular);
    // The link must go first so the directory can take the same name.
    ASSERT_EQ(unlink(tree.policyPath().c_str()), 0);
    makeDirectory(tree.policyPath(), 0755);
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_not_regular);
}

// One row of the owner, group and mode table; owner and group are set explicitly in every row.
struct FileCase {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    PolicyState state;
};

// The order of the checks shows in the mixed rows: another owner outranks group-writable, and
// another group outranks world-writable. The group and others need no read bit, since 0600 passes
// for root.
TEST_F(LoadPolicy, OwnerGroupAndModeOfTheFile) {
    const std::vector<FileCase> cases = {
        {"0644", 0644, 0, 0, PolicyState::valid},
        {"0444", 0444, 0, 0, PolicyState::valid},
        {"0600 read by root", 0600, 0, 0, PolicyState::valid},
        {"0664", 0664, 0, 0, PolicyState::policy_unsafe_permissions},
        {"0646", 0646, 0, 0, PolicyState::policy_unsafe_permissions},
        {"another owner", 0644, OTHER_UID, 0, PolicyState::policy_wrong_owner},
        {"another owner, group-writable", 0664, OTHER_UID, 0, PolicyState::policy_wrong_owner},
        {"another group", 0644, 0, OTHER_GID, PolicyState::policy_wrong_group},
        {"another group, world-writable", 0646, 0, OTHER_GID, PolicyState::policy_wrong_group},
    };
    // Each row rewrites the file and sets owner and group afresh, so no row inherits the state of
    // the one before it.
    for (const FileCase& file : cases) {
        tree.writePolicy(VALID_V1, file.mode);
        setOwner(tree.policyPath(), file.owner, file.group);
        EXPECT_EQ(loadPolicy().state(), file.state) << file.name;
    }
}

// runAs returns an int from the lambda it runs as the other user, hence the casts of the state on
// both sides.
TEST_F(LoadPolicy, RootOnlyFileIsUnreadableForAnOrdinaryUser) {
    tree.writePolicy(VALID_V1, 0600);
    int state = runAs(OTHER_UID, OTHER_GID, [] { return static_cast<int>(loadPolicy().state()); });
    EXPECT_EQ(state, static_cast<int>(PolicyState::policy_unreadable));
    // The same user reads the file once it is 0644.
    setMode(tree.policyPath(), 0644);
    state = runAs(OTHER_UID, OTHER_GID, [] { return static_cast<int>(loadPolicy().state()); });
    EXPECT_EQ(state, static_cast<int>(PolicyState::valid));
}

// A second name for the same inode is enough to refuse the file, even though the content and the
// other metadata are valid.
TEST_F(LoadPolicy, SecondHardLinkIsRefused) {
    tree.writePolicy(VALID_V1);
    ASSERT_EQ(link(tree.policyPath().c_str(), tree.inPolicyDirectory("other.json").c_str()), 0);
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_multiple_links);
}

// An ACL entry for another user is refused even though the mode bits alone would pass.
TEST_F(LoadPolicy, ExtendedAclIsRefused) {
    tree.writePolicy(VALID_V1);
    addUserAclEntry(tree.policyPath(), OTHER_UID);
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_acl_untrusted);
}

// Each level is spoiled alone, first as group-writable and then as owned by another user, and is
// restored before the next, so every directory in the chain is shown to be checked on its own.
// policyDirectoriesAreProtected reports the same check without loading.
TEST_F(LoadPolicy, EveryDirectoryAboveMustBeProtected) {
    tree.writePolicy(VALID_V1);
    for (const char* level : {"/usr/local", "/usr/local/etc", "/usr/local/etc/sentrel"}) {
        const std::string directory = tree.root() + level;
        setMode(directory, 0775);
        EXPECT_EQ(loadPolicy().state(), PolicyState::policy_directory_unprotected) << level << " group-writable";
        EXPECT_FALSE(policyDirectoriesAreProtected());
        setMode(directory, 0755);
        setOwner(directory, OTHER_UID, 0);
        EXPECT_EQ(loadPolicy().state(), PolicyState::policy_directory_unprotected) << level << " owned by a user";
        setOwner(directory, 0, 0);
    }
    // Once every level is restored the standalone check and the loader both pass again.
    EXPECT_TRUE(policyDirectoriesAreProtected());
    EXPECT_EQ(loadPolicy().state(), PolicyState::valid);
}

// Content errors reach the loader's result with the parser's own states, so the file checks add no
// state of their own for them.
TEST_F(LoadPolicy, ContentFaultsComeFromTheParser) {
    tree.writePolicy(R"({"_schema":"sentrel-policy.v1","vault":"Ops","field":"f","items":["*"]})");
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_wildcard_item);
    tree.writePolicy(R"({"a":1,"a":1})");
    EXPECT_EQ(loadPolicy().state(), PolicyState::policy_invalid_json);
}

// Each injection below fails one call and expects a state; resetting before each run restarts the
// call counts, so nth always counts from the start of that run.
TEST_F(LoadPolicy, SystemFailuresReadAsTheirStates) {
    tree.writePolicy(VALID_V1);
    // Count the calls of a clean run, so that the injections below hit the loader's own last
    // lstat, open and fstat whatever the directory checks before them spend.
    testing_hooks::resetSystemCalls();
    ASSERT_EQ(loadPolicy().state(), PolicyState::valid);
    // The counts of a clean run equal the index of each kind's last call, which is the loader's
    // own call on the file however many the directory checks spend before it.
    const int lastLstat = testing_hooks::systemCallCount(SystemCall::lstat);
    const int lastOpen = testing_hooks::systemCallCount(SystemCall::open);
    const int lastFstat = testing_hooks::systemCallCount(SystemCall::fstat);

    struct Injection {
        const char* name;
        SystemCall kind;
        int nth;
        int error;
        PolicyState state;
    };
    // The first lstat looks at the policy file itself, so ENOENT there reads as missing; the last
    // lstat runs after the read, where ENOENT reads as unreadable instead. ELOOP from the open
    // reads as not regular, and the read is the first and only pread of the run.
    const std::vector<Injection> injections = {
        {"first lstat refused", SystemCall::lstat, 1, EACCES, PolicyState::policy_unreadable},
        {"first lstat finds nothing", SystemCall::lstat, 1, ENOENT, PolicyState::policy_missing},
        {"open refused", SystemCall::open, lastOpen, EACCES, PolicyState::policy_unreadable},
        {"open finds nothing", SystemCall::open, lastOpen, ENOENT, PolicyState::policy_missing},
        {"open meets a link", SystemCall::open, lastOpen, ELOOP, PolicyState::policy_not_regular},
        {"fstat of the file", SystemCall::fstat, lastFstat, EIO, PolicyState::policy_unreadable},
        {"read", SystemCall::pread, 1, EIO, PolicyState::policy_unreadable},
        {"file gone after the read", SystemCall::lstat, lastLstat, ENOENT, PolicyState::policy_unreadable},
    };
    // Each injection runs on its own, with counts and earlier injections cleared first.
    for (const Injection& injection : injections) {
        testing_hooks::resetSystemCalls();
        testing_hooks::failSystemCall(injection.kind, injection.nth, injection.error);
        EXPECT_EQ(loadPolicy().state(), injection.state) << injection.name;
    }
    testing_hooks::resetSystemCalls();
    // EINTR on the read is retried, so the load still ends valid.
    testing_hooks::failSystemCall(SystemCall::pread, 1, EINTR);  // an interrupted read is retried
    EXPECT_EQ(loadPolicy().state(), PolicyState::valid);
}

}  // namespace
}  // namespace sentrel
