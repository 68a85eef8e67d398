/*
 * Tests atomicAllowItem, which adds one item to the policy file. The expectations show the order
 * it works in: it checks the item, root and the directory chain, takes a lock file in the policy
 * directory, reads and checks the current policy, writes the new sorted JSON to a temp file,
 * copies the previous file through a backup stage file to a backup name, renames the temp over the
 * policy (the promotion), then syncs, reads back and checks the result, and on a later failure
 * puts the previous file back. The tests observe this from outside through testing_hooks:
 * failSystemCall fails the nth call of a kind, beforeSystemCall runs code just before one, and
 * onPolicyUpdatePoint calls back at the setAside and promoted points. The fixture's TearDown
 * clears both hooks so that none reaches the next test.
 */
#include "sentrel/trust/policy_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/tests/support/tied_children.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/policy.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// Pretty-printed, keys out of order and a "/" in a value: the rewrite must change all three.
const std::string ORIGINAL_V1 = R"({
  "_schema": "sentrel-policy.v1",
  "vault": "Ops/Prod",
  "field": "password",
  "items": ["zeta", "alpha"]
}
)";

// Keys are out of order here too, the dev profile's variables are unsorted and ci is empty, so the
// rewrite must sort at every level and keep empty profiles.
const std::string ORIGINAL_V2 = R"({"vault":"Ops","_schema":"sentrel-policy.v2","items":["db"],"field":"password",
 "profiles":{"dev":{"Z_DB":"db","A_DB":"db"},"ci":{}}})";

// This and the next constant are canonically equivalent spellings of the same text.
const std::string E_ACUTE = "\xC3\xA9";             // U+00E9
const std::string E_COMBINING_ACUTE = "e\xCC\x81";  // e + U+0301

// Counts the entries of /proc/self/fd other than "." and "..". The listing's own descriptor is
// included, but it is included in every call, so two counts can still be compared.
int openDescriptorCount() {
    int count = 0;
    DIR* listing = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
    return count;
}

// Accepts only the 8-4-4-4-12 form of 36 characters, with dashes at offsets 8, 13, 18 and 23 and
// upper-case hex digits everywhere else; lower-case letters fail.
bool isUpperCaseUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        // At a dash offset only '-' passes; at any other offset only 0-9 and A-F do.
        if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

class PolicyUpdate : public ::testing::Test {
protected:
    // Every test here writes root-owned files, so it fails without root.
    void SetUp() override { ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT; }
    // Clears injections and the update-point callback so that neither reaches the next test.
    void TearDown() override {
        testing_hooks::resetSystemCalls();
        testing_hooks::onPolicyUpdatePoint({});
    }

    // Names in the policy directory that begin with the backup prefix, used to count and read the
    // backups an update left.
    [[nodiscard]] std::vector<std::string> backups() const { return namesStartingWith(tree.policyDirectory(), POLICY_BACKUP_PREFIX); }
    // Names that begin with the temp prefix; an update that ends, well or badly, should leave none
    // of its own.
    [[nodiscard]] std::vector<std::string> temps() const { return namesStartingWith(tree.policyDirectory(), POLICY_TEMP_PREFIX); }
    // Names that begin with the backup stage prefix, the form the backup copy has while it is
    // written.
    [[nodiscard]] std::vector<std::string> backupStages() const {
        return namesStartingWith(tree.policyDirectory(), POLICY_BACKUP_STAGE_PREFIX);
    }
    // The lock file lives inside the policy directory, under a fixed name.
    [[nodiscard]] std::string lockPath() const { return tree.inPolicyDirectory(POLICY_LOCK_NAME); }

    RootOwnedTree tree;
};

// The output is compact JSON with sorted keys and items, a "/" written as "\/" and one trailing
// newline. The installed file is root:root, 0644 and has one link; the single backup keeps the
// previous bytes verbatim under the prefix and an upper-case UUID; the empty 0600 lock file is
// left in place.
TEST_F(PolicyUpdate, AllowsAnItemWritesTheFixedFormAndKeepsTheBackup) {
    tree.writePolicy(ORIGINAL_V1, 0644);
    PolicyUpdateResult result = atomicAllowItem("mid/one");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reason, "item_allowed");

    EXPECT_EQ(readFile(tree.policyPath()),
              R"({"_schema":"sentrel-policy.v1","field":"password","items":["alpha","mid\/one","zeta"],"vault":"Ops\/Prod"})"
              "\n");
    struct stat installed = statusOf(tree.policyPath());
    EXPECT_EQ(installed.st_mode & 07777, 0644u);
    EXPECT_EQ(installed.st_uid, 0u);
    EXPECT_EQ(installed.st_gid, 0u);
    EXPECT_EQ(installed.st_nlink, 1u);

    std::vector<std::string> kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(isUpperCaseUuid(kept[0].substr(POLICY_BACKUP_PREFIX.size()))) << kept[0];
    EXPECT_EQ(readFile(tree.inPolicyDirectory(kept[0])), ORIGINAL_V1);
    EXPECT_TRUE(temps().empty());

    struct stat lock = statusOf(lockPath());
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_EQ(lock.st_size, 0);

    // The rewritten file must pass the full loader, not just compare as text.
    PolicyLoadResult loaded = loadPolicy();
    ASSERT_EQ(loaded.state(), PolicyState::valid);
    EXPECT_TRUE(loaded.policy()->items().contains("mid/one"));
}

// Sorting reaches nested objects too: profile ci comes before dev, A_DB before Z_DB, and the empty
// ci profile survives.
TEST_F(PolicyUpdate, VersionTwoKeepsItsProfilesAndEveryKeySorted) {
    tree.writePolicy(ORIGINAL_V2);
    PolicyUpdateResult result = atomicAllowItem("api");
    ASSERT_EQ(result.reason, "item_allowed");
    EXPECT_EQ(readFile(tree.policyPath()),
              R"({"_schema":"sentrel-policy.v2","field":"password","items":["api","db"],"profiles":{"ci":{},"dev":{"A_DB":"db","Z_DB":"db"}},"vault":"Ops"})"
              "\n");
}

// Items sort by code point, so " *" comes first (space is lowest) and "Z" comes before "a"; the
// decomposed spelling added here is written back unchanged.
TEST_F(PolicyUpdate, ItemsSortByCodePointAndKeepTheirSpelling) {
    tree.writePolicy(R"({"_schema":"sentrel-policy.v1","vault":"v","field":"f","items":["b","Z"]})");
    ASSERT_EQ(atomicAllowItem("caf" + E_COMBINING_ACUTE).reason, "item_allowed");
    ASSERT_EQ(atomicAllowItem(" *").reason, "item_allowed");
    ASSERT_EQ(atomicAllowItem("a").reason, "item_allowed");
    // U+1F600 after U+FF21: code-point order, where UTF-16 order would put it first.
    const std::string GRINNING_FACE = "\xF0\x9F\x98\x80";
    const std::string FULLWIDTH_A = "\xEF\xBC\xA1";
    ASSERT_EQ(atomicAllowItem(GRINNING_FACE).reason, "item_allowed");
    ASSERT_EQ(atomicAllowItem(FULLWIDTH_A).reason, "item_allowed");
    EXPECT_EQ(readFile(tree.policyPath()),
              R"({"_schema":"sentrel-policy.v1","field":"f","items":[" *","Z","a","b","caf)" + E_COMBINING_ACUTE +
                  R"(",")" + FULLWIDTH_A + R"(",")" + GRINNING_FACE + R"("],"vault":"v"})"
                  "\n");
}

// Both spellings count as already listed, so nothing is written, no backup or temp file is made
// and the bytes stay as written. The lock file still appears, so the check happens under the lock.
TEST_F(PolicyUpdate, AnItemAlreadyListedChangesNothing) {
    tree.writePolicy(R"({ "_schema":"sentrel-policy.v1", "vault":"v", "field":"f", "items":["caf)" + E_ACUTE + R"("] })");
    const std::string before = readFile(tree.policyPath());
    for (const std::string& item : {"caf" + E_ACUTE, "caf" + E_COMBINING_ACUTE}) {
        PolicyUpdateResult result = atomicAllowItem(item);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.reason, "item_already_allowed");
    }
    EXPECT_EQ(readFile(tree.policyPath()), before);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(temps().empty());
    EXPECT_TRUE(pathExists(lockPath()));
    // Case still tells items apart.
    EXPECT_EQ(atomicAllowItem("CAF" + E_ACUTE).reason, "item_allowed");
}

// Empty and blank items, the wildcard and malformed UTF-8 (stray bytes, a truncated sequence, an
// encoded surrogate, an overlong form) are refused before the lock is taken, as the missing lock
// file shows.
TEST_F(PolicyUpdate, RefusesABadItemBeforeTouchingAnyFile) {
    tree.writePolicy(ORIGINAL_V1);
    const std::vector<std::string> items = {
        "", " ", "\n\t\r", "\xE3\x80\x80" /* U+3000 */, "\xC2\x85" /* U+0085 */, "*",
        "\xFF", "caf\xC3", "\xED\xA0\x80" /* an encoded surrogate */, "\xC0\xAF" /* overlong "/" */,
    };
    for (const std::string& item : items) {
        PolicyUpdateResult result = atomicAllowItem(item);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, "invalid_item") << item;
    }
    EXPECT_FALSE(pathExists(lockPath()));
    EXPECT_EQ(readFile(tree.policyPath()), ORIGINAL_V1);
}

// The child returns 0 only when the update is refused with root_required; no lock file means the
// refusal comes before the lock.
TEST_F(PolicyUpdate, RequiresRootAndCreatesNoLockFile) {
    tree.writePolicy(ORIGINAL_V1);
    int status = runAs(OTHER_UID, OTHER_GID, [] {
        PolicyUpdateResult result = atomicAllowItem("x");
        return !result.ok && result.reason == "root_required" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(pathExists(lockPath()));
}

// With no policy file the update fails as unreadable and leaves neither a policy file nor a temp
// file, so it only ever edits a file that exists.
TEST_F(PolicyUpdate, NeverCreatesTheFirstPolicyFile) {
    PolicyUpdateResult result = atomicAllowItem("x");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "policy_unreadable");
    EXPECT_FALSE(pathExists(tree.policyPath()));
    EXPECT_TRUE(temps().empty());
}

// The installed file is 0644 whatever the previous file's mode was.
TEST_F(PolicyUpdate, ReplacesAnOwnerOnlyFileWithMode0644) {
    tree.writePolicy(ORIGINAL_V1, 0600);
    ASSERT_EQ(atomicAllowItem("x").reason, "item_allowed");
    EXPECT_EQ(statusOf(tree.policyPath()).st_mode & 07777, 0644u);
}

// Each setup spoils one property of the policy file; every one but the symbolic link reads as
// policy_unprotected, and the link fails at reading as policy_unreadable. No setup may change the
// file or leave a backup.
TEST_F(PolicyUpdate, RefusesAnUnprotectedPolicyFile) {
    struct Setup {
        const char* name;
        std::function<void()> apply;
        const char* reason;
    };
    const std::vector<Setup> setups = {
        {"group-writable", [&] { setMode(tree.policyPath(), 0664); }, "policy_unprotected"},
        {"world-writable", [&] { setMode(tree.policyPath(), 0646); }, "policy_unprotected"},
        {"another owner", [&] { setOwner(tree.policyPath(), OTHER_UID, 0); }, "policy_unprotected"},
        {"another group", [&] { setOwner(tree.policyPath(), 0, OTHER_GID); }, "policy_unprotected"},
        {"second link", [&] { ASSERT_EQ(link(tree.policyPath().c_str(), tree.inPolicyDirectory("copy").c_str()), 0); },
         "policy_unprotected"},
        {"extended ACL", [&] { addUserAclEntry(tree.policyPath(), OTHER_UID); }, "policy_unprotected"},
        {"symbolic link",
         [&] {
             ASSERT_EQ(rename(tree.policyPath().c_str(), tree.inPolicyDirectory("real").c_str()), 0);
             ASSERT_EQ(symlink(tree.inPolicyDirectory("real").c_str(), tree.policyPath().c_str()), 0);
         },
         "policy_unreadable"},
    };
    // The policy directory is rebuilt for each setup, so the extra link, ACL or moved file of the
    // previous setup is gone.
    for (const Setup& setup : setups) {
        removeTree(tree.policyDirectory());
        makeDirectory(tree.policyDirectory(), 0755);
        tree.writePolicy(ORIGINAL_V1);
        setup.apply();
        PolicyUpdateResult result = atomicAllowItem("x");
        EXPECT_FALSE(result.ok) << setup.name;
        EXPECT_EQ(result.reason, setup.reason) << setup.name;
        EXPECT_EQ(readFile(tree.policyPath()), ORIGINAL_V1) << setup.name;
        EXPECT_TRUE(backups().empty()) << setup.name;
    }
}

// The directory must still stand afterwards, with no backup or temp file beside it.
TEST_F(PolicyUpdate, RefusesADirectoryAtThePolicyName) {
    // A directory opens read-only like a file; the checks of the opened file must refuse it.
    makeDirectory(tree.policyPath(), 0755);
    PolicyUpdateResult result = atomicAllowItem("x");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "policy_unprotected");
    EXPECT_TRUE(S_ISDIR(statusOf(tree.policyPath()).st_mode));
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(temps().empty());
}

// A current file that does not parse fails the update with the parser's own state as the reason,
// and is left byte for byte as it was.
TEST_F(PolicyUpdate, RefusesACurrentFileThatDoesNotParseWithItsState) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {R"({"_schema":"sentrel-policy.v1","vault":"v","field":"f","items":["*"]})", "policy_wildcard_item"},
        {R"({"_schema":"sentrel-policy.v1","vault":" ","field":"f","items":[]})", "policy_invalid_schema"},
        {R"({"_schema":"sentrel-policy.v1","vault":"v","vault":"v","field":"f","items":[]})", "policy_invalid_json"},
        {"\xEF\xBB\xBF" R"({"_schema":"sentrel-policy.v1","vault":"v","field":"f","items":[]})", "policy_invalid_json"},
    };
    for (const auto& [contents, reason] : files) {
        tree.writePolicy(contents);
        PolicyUpdateResult result = atomicAllowItem("x");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, reason) << contents;
        EXPECT_EQ(readFile(tree.policyPath()), contents);
    }
}

// Each level of the directory chain is made group-writable alone and then restored; a default ACL
// on the policy directory is refused as well. No lock file afterwards shows that the directory
// check comes before the lock.
TEST_F(PolicyUpdate, RefusesUnprotectedDirectories) {
    tree.writePolicy(ORIGINAL_V1);
    for (const char* level : {"/usr/local", "/usr/local/etc", "/usr/local/etc/sentrel"}) {
        setMode(tree.root() + level, 0775);
        EXPECT_EQ(atomicAllowItem("x").reason, "policy_directory_unprotected") << level;
        setMode(tree.root() + level, 0755);
    }
    addDefaultAcl(tree.policyDirectory(), OTHER_UID);
    EXPECT_EQ(atomicAllowItem("x").reason, "policy_directory_unprotected");
    EXPECT_FALSE(pathExists(lockPath()));
    EXPECT_EQ(readFile(tree.policyPath()), ORIGINAL_V1);

    // A policy path with no file name counts as an unprotected directory.
    Configuration nameless = config;
    nameless.POLICY_JSON = "/";
    ScopedConfiguration scoped(nameless);
    EXPECT_EQ(atomicAllowItem("x").reason, "policy_directory_unprotected");
}

// A lock file with the wrong owner and mode is taken over and set to root:root 0600, and the
// update goes on.
TEST_F(PolicyUpdate, RepairsTheLockFileOrRefusesOneThatCannotBeTrusted) {
    tree.writePolicy(ORIGINAL_V1);
    writeFile(lockPath(), "", 0666);
    setOwner(lockPath(), OTHER_UID, OTHER_GID);
    ASSERT_EQ(atomicAllowItem("x").reason, "item_allowed");
    struct stat lock = statusOf(lockPath());
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
    EXPECT_EQ(lock.st_uid, 0u);
    EXPECT_EQ(lock.st_gid, 0u);

    // A second hard link to the lock file makes the lock fail, and the extra link is removed again
    // for the next step.
    ASSERT_EQ(link(lockPath().c_str(), tree.inPolicyDirectory("lock-copy").c_str()), 0);
    EXPECT_EQ(atomicAllowItem("y").reason, "policy_lock_failed");
    ASSERT_EQ(unlink(tree.inPolicyDirectory("lock-copy").c_str()), 0);

    // A symbolic link at the lock name makes the lock unavailable, and its target is never
    // created, so the lock open does not follow links.
    ASSERT_EQ(unlink(lockPath().c_str()), 0);
    ASSERT_EQ(symlink(tree.inPolicyDirectory("elsewhere").c_str(), lockPath().c_str()), 0);
    EXPECT_EQ(atomicAllowItem("y").reason, "policy_lock_unavailable");
    EXPECT_FALSE(pathExists(tree.inPolicyDirectory("elsewhere")));
}

// The backup kept is the latest: the file as it was before the last update.
TEST_F(PolicyUpdate, EverySuccessKeepsOnlyTheLatestBackup) {
    // Starting from 0600 shows that the backup keeps the previous file's mode rather than the 0644
    // of the new file.
    tree.writePolicy(ORIGINAL_V1, 0600);
    ASSERT_EQ(atomicAllowItem("one").reason, "item_allowed");
    std::vector<std::string> kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    // A copy of its own with the previous file's metadata: the policy file never had a second link.
    struct stat backup = statusOf(tree.inPolicyDirectory(kept[0]));
    EXPECT_FALSE(sameFile(backup, statusOf(tree.policyPath())));
    EXPECT_EQ(backup.st_nlink, 1u);
    EXPECT_EQ(backup.st_mode & 07777, 0600u);
    EXPECT_EQ(backup.st_uid, 0u);
    EXPECT_EQ(backup.st_gid, 0u);

    // The second update's backup holds the file the first update wrote, and it replaces the first
    // backup instead of joining it.
    const std::string afterFirst = readFile(tree.policyPath());
    ASSERT_EQ(atomicAllowItem("two").reason, "item_allowed");
    kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(tree.inPolicyDirectory(kept[0])), afterFirst);
    EXPECT_TRUE(temps().empty());
}

// The callback loads the policy at each update point, as a concurrent reader would, and at
// setAside also records the temp names present.
TEST_F(PolicyUpdate, AReaderAtEitherSideOfThePromotionFindsTheOldOrTheNewPolicy) {
    tree.writePolicy(ORIGINAL_V1);
    std::vector<std::pair<testing_hooks::PolicyUpdatePoint, PolicyLoadResult>> seen;
    std::vector<std::string> stagedWhileSetAside;
    testing_hooks::onPolicyUpdatePoint([&](testing_hooks::PolicyUpdatePoint point) {
        seen.emplace_back(point, loadPolicy());
        if (point == testing_hooks::PolicyUpdatePoint::setAside) stagedWhileSetAside = temps();
    });
    ASSERT_EQ(atomicAllowItem("new").reason, "item_allowed");
    // The staged file, seen while it waits for its promotion: the fixed prefix, an upper-case UUID.
    ASSERT_EQ(stagedWhileSetAside.size(), 1u);
    EXPECT_TRUE(isUpperCaseUuid(stagedWhileSetAside[0].substr(POLICY_TEMP_PREFIX.size()))) << stagedWhileSetAside[0];
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, testing_hooks::PolicyUpdatePoint::setAside);
    // At setAside the previous file is still at the policy name, so a reader finds the old policy
    // without the new item.
    ASSERT_EQ(seen[0].second.state(), PolicyState::valid) << "the previous file stays in place beside its backup";
    EXPECT_FALSE(seen[0].second.policy()->items().contains("new"));
    // After the promotion a reader finds the new item, and there are exactly two callback points
    // in a successful run.
    EXPECT_EQ(seen[1].first, testing_hooks::PolicyUpdatePoint::promoted);
    ASSERT_EQ(seen[1].second.state(), PolicyState::valid);
    EXPECT_TRUE(seen[1].second.policy()->items().contains("new"));
}

// Each kind of temporary file has a name form of its own. While the previous file's backup is
// written, a temp name holds the new content and nothing else, and the backup's own stage file
// has the backup stage form.
TEST_F(PolicyUpdate, WhileTheBackupIsWrittenEachNameFormHoldsItsOwnKindOfFile) {
    // The snapshots are taken just before the first renameat, while the backup stage file still
    // exists under its own name.
    tree.writePolicy(ORIGINAL_V1);
    std::map<std::string, std::string> tempsSeen, backupStagesSeen;
    // The first renameat is the backup stage file's, to the backup name.
    testing_hooks::beforeSystemCall(SystemCall::renameat, 1, [&] {
        for (const std::string& name : temps()) tempsSeen[name] = readFile(tree.inPolicyDirectory(name));
        for (const std::string& name : backupStages()) backupStagesSeen[name] = readFile(tree.inPolicyDirectory(name));
    });
    ASSERT_EQ(atomicAllowItem("new").reason, "item_allowed");
    ASSERT_EQ(tempsSeen.size(), 1u);
    // The one temp file already holds exactly the content that is later installed.
    EXPECT_EQ(tempsSeen.begin()->second, readFile(tree.policyPath()));
    ASSERT_EQ(backupStagesSeen.size(), 1u);
    EXPECT_TRUE(isUpperCaseUuid(backupStagesSeen.begin()->first.substr(POLICY_BACKUP_STAGE_PREFIX.size())))
        << backupStagesSeen.begin()->first;
    // The stage file holds the previous bytes verbatim, and after the run neither form remains.
    EXPECT_EQ(backupStagesSeen.begin()->second, ORIGINAL_V1);
    EXPECT_TRUE(temps().empty());
    EXPECT_TRUE(backupStages().empty());
}

// What updates killed halfway leave: temp files, backup stage files, and a backup beside the one
// before it. Under the lock every update removes the temp and backup stage files; one that finds its item listed keeps only the latest
// backup, and one that writes keeps only its own. Files of another form, links and directories
// of the backup form are never touched.
TEST_F(PolicyUpdate, WhatKilledUpdatesLeftIsRemovedByTheNextUpdate) {
    tree.writePolicy(ORIGINAL_V1);
    // The same UUID is given to a stale temp file and a stale backup stage file; both should be
    // removed.
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const std::string older = tree.inPolicyDirectory(std::string(POLICY_BACKUP_PREFIX) + "11111111-2222-4333-8444-555555555555");
    // The later backup has the lower name, so the backup kept must be chosen by modification time,
    // not by name.
    const std::string later = tree.inPolicyDirectory(std::string(POLICY_BACKUP_PREFIX) + "00000000-2222-4333-8444-555555555555");
    const std::string staleTemp = tree.inPolicyDirectory(std::string(POLICY_TEMP_PREFIX) + uuid);
    const std::string staleBackupStage = tree.inPolicyDirectory(std::string(POLICY_BACKUP_STAGE_PREFIX) + uuid);
    writeFile(older, "older\n", 0644);
    writeFile(later, "later\n", 0644);
    writeFile(staleTemp, "half", 0600);
    writeFile(staleBackupStage, "half a backup", 0600);
    // Sets the older backup's modification time far in the past, leaves its access time alone and
    // does not follow links.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, older.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Names that resemble the managed forms but must be kept: a truncated UUID, lower-case hex and
    // an extra suffix.
    const std::vector<std::string> untouched = {
        std::string(POLICY_BACKUP_PREFIX) + uuid.substr(0, 35),                 // no whole UUID
        std::string(POLICY_BACKUP_PREFIX) + "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",  // the other case
        std::string(POLICY_TEMP_PREFIX) + uuid + ".x",
        std::string(POLICY_BACKUP_STAGE_PREFIX) + "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",  // the other case
    };
    for (const std::string& name : untouched) writeFile(tree.inPolicyDirectory(name), "keep", 0644);
    // A symbolic link under the backup form and a directory under the temp form must both survive
    // every cleanup.
    const std::string linkName = std::string(POLICY_BACKUP_PREFIX) + "22222222-2222-4333-8444-555555555555";
    ASSERT_EQ(symlink(tree.policyPath().c_str(), tree.inPolicyDirectory(linkName).c_str()), 0);
    const std::string directoryName = std::string(POLICY_TEMP_PREFIX) + "33333333-2222-4333-8444-555555555555";
    makeDirectory(tree.inPolicyDirectory(directoryName), 0755);

    auto asSet = [](const std::vector<std::string>& names) { return std::set<std::string>(names.begin(), names.end()); };
    // An update that finds its item listed still cleans up: the older backup and the stale temp
    // and stage files go, while the later backup and every look-alike remain.
    ASSERT_EQ(atomicAllowItem("zeta").reason, "item_already_allowed");
    EXPECT_EQ(asSet(backups()), (std::set<std::string>{later.substr(later.rfind('/') + 1), linkName, untouched[0],
                                                       untouched[1]}));
    EXPECT_EQ(asSet(temps()), (std::set<std::string>{directoryName, untouched[2]}));
    EXPECT_EQ(asSet(backupStages()), std::set<std::string>{untouched[3]});
    EXPECT_EQ(readFile(tree.policyPath()), ORIGINAL_V1);

    // An update that writes removes the later backup too and keeps only its own, which holds the
    // file as it was.
    ASSERT_EQ(atomicAllowItem("new").reason, "item_allowed");
    std::set<std::string> kept = asSet(backups());
    // Four names remain: the link, two look-alikes and the new backup, which must be the only one
    // left once the others are erased.
    ASSERT_EQ(kept.size(), 4u);
    for (const std::string& name : {linkName, untouched[0], untouched[1]}) EXPECT_EQ(kept.erase(name), 1u) << name;
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(tree.inPolicyDirectory(*kept.begin())), ORIGINAL_V1);
    EXPECT_TRUE(S_ISLNK(statusOf(tree.inPolicyDirectory(linkName)).st_mode));
}

// Two forked children each add six distinct items. Each child's exit status is its failure count,
// so 0 means every call returned item_allowed.
TEST_F(PolicyUpdate, ConcurrentRunsAllLand) {
    tree.writePolicy(ORIGINAL_V1);
    constexpr int PROCESSES = 2;
    constexpr int ITEMS_EACH = 6;
    std::vector<pid_t> children;
    for (int process = 0; process < PROCESSES; ++process) {
        pid_t child = forkTiedChild();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int n = 0; n < ITEMS_EACH; ++n) {
                PolicyUpdateResult result = atomicAllowItem("p" + std::to_string(process) + "-" + std::to_string(n));
                if (!result.ok || result.reason != "item_allowed") ++failures;
            }
            _exit(failures);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run failed";
    }
    PolicyLoadResult loaded = loadPolicy();
    ASSERT_EQ(loaded.state(), PolicyState::valid);
    // Two items from ORIGINAL_V1 plus twelve new ones: an update lost to a concurrent write would
    // make the count fall short.
    EXPECT_EQ(loaded.policy()->items().size(), 2u + PROCESSES * ITEMS_EACH);
    for (int process = 0; process < PROCESSES; ++process) {
        for (int n = 0; n < ITEMS_EACH; ++n) {
            EXPECT_TRUE(loaded.policy()->items().contains("p" + std::to_string(process) + "-" + std::to_string(n)));
        }
    }
    // After twelve successful updates only one backup remains and no temp file.
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_TRUE(temps().empty());
}

// Before the promotion the policy file is never touched: a failed promotion only removes the
// backup copy again, and when that removal fails the cleanup tries it once more.
TEST_F(PolicyUpdate, WhenThePromotionAndTheBackupsRemovalFailThePolicyStaysAsItWas) {
    // The removal fails once and its retry by the cleanup succeeds, so no backup is left at the
    // end.
    tree.writePolicy(ORIGINAL_V1);
    testing_hooks::resetSystemCalls();
    // renameat 1 names the backup copy, 2 is the promotion; unlinkat 1 removes the copy.
    testing_hooks::failSystemCall(SystemCall::renameat, 2, EIO);
    testing_hooks::failSystemCall(SystemCall::unlinkat, 1, EIO);
    PolicyUpdateResult result = atomicAllowItem("new");
    // Read before the reset, which would clear the count.
    const int removals = testing_hooks::systemCallCount(SystemCall::unlinkat);
    testing_hooks::resetSystemCalls();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "policy_promote_restore_failed");
    EXPECT_EQ(removals, 3) << "the copy's removal, the cleanup's second try, the temp file's removal";
    EXPECT_EQ(readFile(tree.policyPath()), ORIGINAL_V1);
    EXPECT_EQ(loadPolicy().state(), PolicyState::valid);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(temps().empty());
}

TEST_F(PolicyUpdate, WhenTheRenameBackKeepsFailingAfterPromotionTheNewFileStays) {
    // After the promotion a non-empty directory takes the backup's name (the backup itself is
    // moved aside first), so every rename back fails.
    tree.writePolicy(ORIGINAL_V1);
    // The backup is moved here at the promoted point, so the previous bytes can still be checked
    // after the rename back has failed.
    const std::string aside = tree.inPolicyDirectory("aside");
    testing_hooks::onPolicyUpdatePoint([&](testing_hooks::PolicyUpdatePoint point) {
        if (point != testing_hooks::PolicyUpdatePoint::promoted) return;
        const std::string backup = tree.inPolicyDirectory(backups().at(0));
        ASSERT_EQ(rename(backup.c_str(), aside.c_str()), 0);
        makeDirectory(backup, 0755);
        writeFile(backup + "/occupied", "");
    });
    testing_hooks::resetSystemCalls();
    // The directory's fsync after the promotion, after those of the temp file, the backup copy
    // and the directory once the copy was named.
    testing_hooks::failSystemCall(SystemCall::fsync, 4, EIO);
    // The fsync failure after the promotion asks for a rename back, which fails on the occupied
    // directory, and the cleanup tries once more: four renameat calls in all. The new file stays
    // installed and valid.
    PolicyUpdateResult result = atomicAllowItem("new");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "policy_sync_restore_failed");
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::renameat), 4);
    PolicyLoadResult loaded = loadPolicy();
    ASSERT_EQ(loaded.state(), PolicyState::valid);
    EXPECT_TRUE(loaded.policy()->items().contains("new"));
    EXPECT_EQ(readFile(aside), ORIGINAL_V1);
    EXPECT_TRUE(temps().empty());
}

// The file read back after the promotion must be the document just written: one of the other
// schema that lists the item, otherwise sound, swapped in at that moment, fails the final check.
TEST_F(PolicyUpdate, AFileOfTheOtherSchemaInPlaceAfterThePromotionFailsTheFinalValidation) {
    tree.writePolicy(ORIGINAL_V1);
    // A valid version-two document listing the item, which a read-back that checked only for the
    // item would accept.
    const std::string otherSchema =
        R"({"_schema":"sentrel-policy.v2","vault":"Ops/Prod","field":"password","items":["alpha","new","zeta"],)"
        R"("profiles":{}})";
    ASSERT_TRUE(parsePolicyData(otherSchema).policy().has_value()) << "the swapped-in file must be a valid policy";
    const std::string replacement = tree.inPolicyDirectory("other-schema");
    // The swap happens just after the promotion, so the final read-back sees the swapped file
    // rather than the one just written.
    testing_hooks::onPolicyUpdatePoint([&](testing_hooks::PolicyUpdatePoint point) {
        if (point != testing_hooks::PolicyUpdatePoint::promoted) return;
        writeFile(replacement, otherSchema, 0644);
        ASSERT_EQ(rename(replacement.c_str(), tree.policyPath().c_str()), 0);
    });
    PolicyUpdateResult result = atomicAllowItem("new");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "policy_final_validation_failed");
    // The failed check renames the backup back over the policy name, which is why no backup
    // remains.
    EXPECT_EQ(readFile(tree.policyPath()), ORIGINAL_V1) << "the previous policy is put back";
    EXPECT_TRUE(backups().empty());
}

// ---- every failure reason, reached through the system-call seam ----

struct Injection {
    // Which kind of call fails and on which occurrence.
    SystemCall kind;
    int nth;
    // Counted after the calls that the directory-chain check spends on the same kind.
    bool afterDirectoryChain = false;
};

struct FailureCase {
    // The reason expected from atomicAllowItem.
    const char* reason;
    std::vector<Injection> injections;
    // False for the failures that come before the lock file exists.
    bool lockFileRemains = true;
    // Overwrite the promoted file with content that lacks the item.
    bool replaceInstalledFile = false;
    // renameat calls expected in all, or 0 when not checked: a failed rename back is tried once
    // more by the cleanup.
    int renames = 0;
};

// Read down, the rows give the call order of a run: the lock's openat, fchown, fchmod, fstat and
// flock; the policy's openat, pread and fstat; the temp file's openat, write, fchown, fchmod and
// fsync; the same five for the backup copy, its renameat and a directory fsync; the promotion
// renameat, then the directory fsync, the read-back's openat, pread and fstat, and a final fsync.
// A rename back after a failure is renameat 3, and the cleanup's retry of it makes 4.
std::vector<FailureCase> failureCases() {
    using K = SystemCall;
    return {
        {"policy_directory_unprotected", {{K::lstat, 1, true}}, false},
        {"policy_directory_unprotected", {{K::open, 1, true}}, false},
        {"policy_directory_unprotected", {{K::fstat, 1, true}}, false},
        {"policy_lock_unavailable", {{K::openat, 1}}, false},
        {"policy_lock_owner_failed", {{K::fchown, 1}}},
        {"policy_lock_protection_failed", {{K::fchmod, 1}}},
        {"policy_lock_failed", {{K::fstat, 2, true}}},
        {"policy_lock_failed", {{K::flock, 1}}},
        {"policy_unreadable", {{K::openat, 2}}},
        {"policy_unreadable", {{K::pread, 1}}},
        {"policy_unprotected", {{K::fstat, 3, true}}},
        {"policy_temp_create_failed", {{K::openat, 3}}},
        {"policy_temp_write_failed", {{K::write, 1}}},
        {"policy_temp_owner_failed", {{K::fchown, 2}}},
        {"policy_temp_sync_failed", {{K::fchmod, 2}}},
        {"policy_temp_sync_failed", {{K::fsync, 1}}},
        // The backup copy: its temp file, its content, owner, mode and fsync, its rename to the
        // backup name and the directory's fsync after it.
        {"policy_backup_failed", {{K::openat, 4}}, true, false, 0},
        {"policy_backup_failed", {{K::write, 2}}, true, false, 0},
        {"policy_backup_failed", {{K::fchown, 3}}, true, false, 0},
        {"policy_backup_failed", {{K::fchmod, 3}}, true, false, 0},
        {"policy_backup_failed", {{K::fsync, 2}}, true, false, 0},
        {"policy_backup_failed", {{K::renameat, 1}}, true, false, 1},
        {"policy_backup_failed", {{K::fsync, 3}}, true, false, 1},
        // A failed promotion left the policy file untouched: the restore only removes the copy.
        {"policy_promote_failed", {{K::renameat, 2}}, true, false, 2},
        // The copy's removal succeeds but the directory sync after it fails.
        {"policy_promote_restore_failed", {{K::renameat, 2}, {K::fsync, 4}}, true, false, 2},
        {"policy_directory_sync_failed", {{K::fsync, 4}}, true, false, 3},
        {"policy_sync_restore_failed", {{K::fsync, 4}, {K::renameat, 3}}, true, false, 4},
        {"policy_final_unreadable", {{K::openat, 5}}, true, false, 3},
        {"policy_final_unreadable", {{K::pread, 3}}, true, false, 3},
        {"policy_final_unreadable_restore_failed", {{K::openat, 5}, {K::renameat, 3}}, true, false, 4},
        {"policy_final_metadata_invalid", {{K::fstat, 4, true}}, true, false, 3},
        {"policy_metadata_restore_failed", {{K::fstat, 4, true}, {K::renameat, 3}}, true, false, 4},
        {"policy_final_validation_failed", {}, true, true, 3},
        {"policy_validation_restore_failed", {{K::renameat, 3}}, true, true, 4},
        {"policy_final_sync_failed", {{K::fsync, 5}}, true, false, 3},
        {"policy_final_sync_restore_failed", {{K::fsync, 5}, {K::renameat, 3}}, true, false, 4},
    };
}

// Each row gets a fresh tree, and must leave the previous bytes with mode 0644, no backup or temp
// file, no extra open descriptor and a policy that still loads.
TEST(PolicyUpdateFailures, EachReasonLeavesThePreviousPolicyInPlaceAndNothingBehind) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    for (const FailureCase& failure : failureCases()) {
        SCOPED_TRACE(failure.reason);
        RootOwnedTree tree;
        tree.writePolicy(ORIGINAL_V1);

        // A standalone directory check is run with the counts reset, to learn how many calls of
        // each kind it spends; those counts shift the rows marked afterDirectoryChain.
        testing_hooks::resetSystemCalls();
        ASSERT_TRUE(policyDirectoriesAreProtected());
        auto chain = [](SystemCall kind) { return testing_hooks::systemCallCount(kind); };
        std::vector<std::pair<SystemCall, int>> planned;
        for (const Injection& injection : failure.injections) {
            planned.emplace_back(injection.kind, injection.nth + (injection.afterDirectoryChain ? chain(injection.kind) : 0));
        }
        // The calibration's counts are cleared before the injections are set, so every nth counts
        // from the start of the update.
        testing_hooks::resetSystemCalls();
        for (const auto& [kind, nth] : planned) testing_hooks::failSystemCall(kind, nth, EIO);
        if (failure.replaceInstalledFile) {
            testing_hooks::onPolicyUpdatePoint([&](testing_hooks::PolicyUpdatePoint point) {
                if (point == testing_hooks::PolicyUpdatePoint::promoted) writeFile(tree.policyPath(), ORIGINAL_V1, 0644);
            });
        }

        // Taken after the hooks are set, so the comparison afterwards covers only the descriptors
        // the update opens and closes.
        const int descriptorsBefore = openDescriptorCount();
        PolicyUpdateResult result = atomicAllowItem("new");
        // Read before the reset, which would clear the count.
        const int renames = testing_hooks::systemCallCount(SystemCall::renameat);
        testing_hooks::resetSystemCalls();
        testing_hooks::onPolicyUpdatePoint({});

        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, failure.reason);
        EXPECT_EQ(readFile(tree.policyPath()), ORIGINAL_V1);
        EXPECT_EQ(statusOf(tree.policyPath()).st_mode & 07777, 0644u);
        EXPECT_TRUE(namesStartingWith(tree.policyDirectory(), POLICY_BACKUP_PREFIX).empty());
        EXPECT_TRUE(namesStartingWith(tree.policyDirectory(), POLICY_TEMP_PREFIX).empty());
        EXPECT_EQ(pathExists(tree.inPolicyDirectory(POLICY_LOCK_NAME)), failure.lockFileRemains);
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
        // Only rows with a nonzero count check it.
        if (failure.renames != 0) {
            EXPECT_EQ(renames, failure.renames);
        }
        EXPECT_EQ(loadPolicy().state(), PolicyState::valid);
    }
}

}  // namespace
}  // namespace sentrel
