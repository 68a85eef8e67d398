/*
 * Tests the trust configuration's fixed values and its home-directory helpers. fixedConfiguration
 * is checked to build every per-user path from the given home, and to leave those paths empty when
 * the home is empty. requireHome runs in a captured child process so its exit code and message can
 * be checked. usableHome is checked against a table of recorded home values. homeOfEffectiveUser
 * is compared with the user database while $HOME points elsewhere, and those last two tests need
 * root.
 */
#include "sentrel/trust/config.h"

#include <pwd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/process.h"

namespace sentrel {
namespace {

// Each path is the home plus a fixed suffix, so "/home/ada" gives "/home/ada/.sentrel" with the
// secrets, run and logs directories nested under it.
TEST(FixedConfiguration, DerivesEveryHomePathByPlainConcatenation) {
    Configuration c = fixedConfiguration("/home/ada");
    EXPECT_EQ(c.STATE_DIR, "/home/ada/.sentrel");
    EXPECT_EQ(c.SECRETS_DIR, "/home/ada/.sentrel/secrets");
    EXPECT_EQ(c.RUN_DIR, "/home/ada/.sentrel/run");
    EXPECT_EQ(c.LOG_DIR, "/home/ada/.sentrel/logs");
    EXPECT_EQ(c.MASTER_ENC, "/home/ada/.sentrel/secrets/master.enc");
    EXPECT_EQ(c.SOCK_PATH, "/home/ada/.sentrel/run/sentrel.sock");
    EXPECT_EQ(c.AUDIT_LOG, "/home/ada/.sentrel/logs/sentrel-audit.jsonl");
}

// None of these values depend on the home, and the optional per-process fields and auditBroken
// start unset or false.
TEST(FixedConfiguration, RootOwnedPathsAndFormatConstants) {
    Configuration c = fixedConfiguration("/home/ada");
    EXPECT_EQ(c.POLICY_JSON, "/usr/local/etc/sentrel/policy.json");
    EXPECT_EQ(c.POLICY_PROTECTED_DIRECTORIES,
              (std::vector<std::string>{"/usr/local", "/usr/local/etc", "/usr/local/etc/sentrel"}));
    EXPECT_EQ(c.FROZEN_OP_PATH, "/usr/local/libexec/sentrel/op");
    EXPECT_EQ(c.OP_SOURCE_CANDIDATES, (std::vector<std::string>{"/opt/homebrew/bin/op", "/usr/local/bin/op"}));
    EXPECT_EQ(c.OP_ANCHOR_DIRECTORIES, (std::vector<std::string>{"/usr/local"}));
    EXPECT_EQ(c.OP_MANAGED_DIRECTORIES,
              (std::vector<std::string>{"/usr/local/libexec", "/usr/local/libexec/sentrel"}));
    EXPECT_EQ(c.OP_SIGNATURE_REQUIREMENT,
              "anchor apple generic and certificate leaf[subject.OU] = \"2BUA8C4S2C\"");
    // The length check pins the exact requirement text, quotes included, so a single stray
    // character fails the test.
    EXPECT_EQ(c.OP_SIGNATURE_REQUIREMENT.size(), 68u);
    EXPECT_EQ(c.MAGIC, "ZQVM");
    EXPECT_EQ(c.VERSION, 1);
    EXPECT_EQ(c.KDF_ROUNDS, 600000u);
    EXPECT_EQ(c.MAX_MASTER_ENC_BYTES, 1048576);
    EXPECT_FALSE(c.processCdhash.has_value());
    EXPECT_FALSE(c.processCodeLength.has_value());
    EXPECT_FALSE(c.auditBroken);
}

// An empty home must give empty strings rather than paths such as "/.sentrel" under the root.
TEST(FixedConfiguration, UnusableHomeLeavesNoPathUnderTheRoot) {
    Configuration c = fixedConfiguration("");
    for (const std::string* path : {&c.STATE_DIR, &c.SECRETS_DIR, &c.RUN_DIR, &c.LOG_DIR, &c.MASTER_ENC,
                                    &c.SOCK_PATH, &c.AUDIT_LOG}) {
        EXPECT_EQ(*path, "");
    }
}

// runCaptured runs the lambda apart so the exit from requireHome does not end the test, and the
// global config is set first because requireHome reads it.
TEST(RequireHome, StopsWithExitFiveAndAMessageWhenHomeIsUnusable) {
    auto result = testing::runCaptured([]() -> int {
        config = fixedConfiguration("");
        requireHome();
        return 0;
    });
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: no usable home directory for this user in the user database\n");
}

TEST(UsableHome, AcceptsOnlyAbsoluteNonRootHomesWithoutTrailingSlashes) {
    struct Case {
        std::optional<std::string> recorded;
        std::optional<std::string> expected;
    };
    // Trailing slashes are stripped, so "/home/ada///" gives "/home/ada", while "///" reduces to
    // the root and is rejected like relative, empty and missing entries.
    const Case cases[] = {
        {"/home/ada", "/home/ada"},
        {"/home/ada/", "/home/ada"},
        {"/home/ada///", "/home/ada"},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"", std::nullopt},
        {"home/ada", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Streaming the recorded value names the failing case, and a missing entry shows as "(no
        // entry)".
        EXPECT_EQ(usableHome(c.recorded), c.expected) << c.recorded.value_or("(no entry)");
    }
}

// The home comes from the user database record of the effective user, whatever $HOME says.
TEST(HomeOfEffectiveUser, IsTheUserDatabasesHomeNotTheEnvironments) {
    ASSERT_TRUE(testing::runningAsRoot()) << testing::NEEDS_ROOT;
    passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    // The parent runs the same database record through usableHome, so both sides are normalized
    // the same way.
    std::optional<std::string> expected = usableHome(std::string(root->pw_dir));
    auto result = testing::runCaptured([]() -> int {
        // Overwriting HOME in the child shows that the environment value is ignored.
        setenv("HOME", "/elsewhere", 1);
        std::optional<std::string> home = homeOfEffectiveUser();
        std::fputs(home.value_or("(none)").c_str(), stdout);
        return 0;
    });
    EXPECT_EQ(result.standardOutput, expected.value_or("(none)"));
}

TEST(HomeOfEffectiveUser, IsAbsentForAUserWithoutAnEntry) {
    ASSERT_TRUE(testing::runningAsRoot()) << testing::NEEDS_ROOT;
    const uid_t unknown = testing::unusedId(testing::OTHER_UID);
    // A zero result means no id without a database entry was found, so the test cannot run.
    ASSERT_NE(unknown, 0u) << "no id without an entry in the user database";
    // The lambda runs under the unknown id, and 0 means no home was found even with HOME set to
    // /tmp.
    int status = testing::runAs(unknown, unknown, [] {
        setenv("HOME", "/tmp", 1);
        return homeOfEffectiveUser().has_value() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace sentrel
