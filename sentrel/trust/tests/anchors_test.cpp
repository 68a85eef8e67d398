/*
 * Tests which code-signing anchor keys are trusted and when a binary's signature counts as valid.
 * A table of file states, each applied by its setUp to a RootOwnedTree and the anchors path, feeds
 * one parameterised test that expects exactly one trusted key only on rows marked trusted. Further
 * tests cover reading as another user, a file replaced during its read, and how the anchors file
 * and config.OP_SIGNATURE_REQUIREMENT decide signature validity.
 */
#include "sentrel/trust/anchors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/root_owned.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// trusted says whether the row expects the one test anchor to be read; setUp runs after
// trustTestAnchor and receives the tree and the anchors path.
struct FileCase {
    const char* name;
    std::function<void(RootOwnedTree&, const std::string& anchors)> setUp;
    bool trusted;
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const FileCase& row, std::ostream* out) { *out << row.name; }

class AnchorsFile : public ::testing::TestWithParam<FileCase> {
protected:
    RootOwnedTree tree;
};

const FileCase FILE_CASES[] = {
        FileCase{"root_owned_0644", [](RootOwnedTree&, const std::string&) {}, true},
        FileCase{"root_owned_0600", [](RootOwnedTree&, const std::string& a) { setMode(a, 0600); }, true},
        FileCase{"missing", [](RootOwnedTree&, const std::string& a) { ASSERT_EQ(unlink(a.c_str()), 0); }, false},
        FileCase{"symbolic_link_to_a_good_file",
                 [](RootOwnedTree&, const std::string& a) {
                     ASSERT_EQ(rename(a.c_str(), (a + ".real").c_str()), 0);
                     ASSERT_EQ(symlink((a + ".real").c_str(), a.c_str()), 0);
                 },
                 false},
        FileCase{"group_writable", [](RootOwnedTree&, const std::string& a) { setMode(a, 0664); }, false},
        FileCase{"other_writable", [](RootOwnedTree&, const std::string& a) { setMode(a, 0646); }, false},
        FileCase{"owned_by_a_user", [](RootOwnedTree&, const std::string& a) { setOwner(a, OTHER_UID, 0); }, false},
        FileCase{"group_not_root", [](RootOwnedTree&, const std::string& a) { setOwner(a, 0, OTHER_GID); }, false},
        FileCase{"second_hard_link",
                 [](RootOwnedTree&, const std::string& a) { ASSERT_EQ(link(a.c_str(), (a + ".2").c_str()), 0); },
                 false},
        FileCase{"extended_acl", [](RootOwnedTree&, const std::string& a) { addUserAclEntry(a, OTHER_UID); }, false},
        FileCase{"malformed_line",
                 [](RootOwnedTree&, const std::string& a) {
                     // The first line is a valid key, yet the row expects no keys, so one bad line
                     // distrusts the whole file.
                     writeAnchorsFile(testAnchorPublicKeyHex() + "\nnot a key\n");
                     (void)a;
                 },
                 false},
        FileCase{"directory_above_group_writable",
                 [](RootOwnedTree& t, const std::string&) { setMode(t.at("/usr/local/etc"), 0775); }, false},
        FileCase{"usr_local_owned_by_a_user",
                 [](RootOwnedTree& t, const std::string&) { setOwner(t.at("/usr/local"), OTHER_UID, OTHER_GID); },
                 false},
        FileCase{"directory_above_with_an_acl",
                 [](RootOwnedTree& t, const std::string&) { addUserAclEntry(t.at("/usr/local/etc/sentrel"), OTHER_UID); },
                 false},
};

TEST_P(AnchorsFile, IsTrustedOnlyWhenRootOwnedAndProtected) {
    trustTestAnchor();
    GetParam().setUp(tree, config.CODE_SIGNING_ANCHORS);
    EXPECT_EQ(trustedAnchorKeys().size(), GetParam().trusted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, AnchorsFile, ::testing::ValuesIn(FILE_CASES),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AnchorsFileAsAUser, A0644FileIsReadAndA0600FileTrustsNothing) {
    RootOwnedTree tree;
    trustTestAnchor();
    // Each lambda turns its expectation into 0 for success, and the test expects runAs to return
    // that 0.
    EXPECT_EQ(runAs(OTHER_UID, OTHER_GID, [] { return trustedAnchorKeys().size() == 1 ? 0 : 1; }), 0);
    setMode(config.CODE_SIGNING_ANCHORS, 0600);
    EXPECT_EQ(runAs(OTHER_UID, OTHER_GID, [] { return trustedAnchorKeys().empty() ? 0 : 1; }), 0);
}

TEST(AnchorsFileWhileRead, AFileReplacedDuringTheReadTrustsNothing) {
    RootOwnedTree tree;
    trustTestAnchor();
    const std::string& anchors = config.CODE_SIGNING_ANCHORS;
    installFile(anchors, anchors + ".new", 0644);
    // swap.acted() confirms the rename ran during trustedAnchorKeys, and that read must then trust
    // nothing.
    ActOnOpen swap(anchors, 1, [&] { ASSERT_EQ(rename((anchors + ".new").c_str(), anchors.c_str()), 0); });
    EXPECT_TRUE(trustedAnchorKeys().empty());
    EXPECT_TRUE(swap.acted());
}

class OpSignature : public ::testing::Test {
protected:
    void SetUp() override { tree.makeManagedDirectories(); }
    // Every call installs the fixture at the one op path and returns that path.
    std::string placed(const char* fixture) {
        std::string path = tree.at("/usr/local/libexec/sentrel/op");
        install(fixture, path);
        return path;
    }
    RootOwnedTree tree;
};

TEST_F(OpSignature, OnlyTheTrustedTeamSignatureOfAnIntactFileIsValid) {
    trustTestAnchor();
    EXPECT_TRUE(opSignatureIsValid(placed(SIGNED_OP)));
    for (const char* fixture : {UNSIGNED_OP, OTHER_TEAM_OP, UNTRUSTED_KEY_OP, TAMPERED_OP}) {
        EXPECT_FALSE(opSignatureIsValid(placed(fixture))) << fixture;
    }
    EXPECT_FALSE(opSignatureIsValid(tree.at("/usr/local/libexec/sentrel")));
    EXPECT_FALSE(opSignatureIsValid(tree.at("/usr/local/libexec/sentrel/absent")));
}

TEST_F(OpSignature, TheAnchorsFileDecidesWhichKeysAreTrusted) {
    // No trustTestAnchor here: the anchors file alone lists the untrusted key, so only the fixture
    // signed with it passes.
    writeAnchorsFile(untrustedPublicKeyHex() + "\n");
    EXPECT_TRUE(opSignatureIsValid(placed(UNTRUSTED_KEY_OP)));
    EXPECT_FALSE(opSignatureIsValid(placed(SIGNED_OP)));
    // Blank lines are tolerated and both listed keys are trusted, so SIGNED_OP passes again.
    writeAnchorsFile("\n" + untrustedPublicKeyHex() + "\n\n" + testAnchorPublicKeyHex() + "\n");
    EXPECT_TRUE(opSignatureIsValid(placed(SIGNED_OP)));
}

TEST_F(OpSignature, ARequirementOfAnotherFormIsMetByNothing) {
    trustTestAnchor();
    std::string path = placed(SIGNED_OP);
    // The global requirement is changed; one without the team clause fails even the signed op.
    config.OP_SIGNATURE_REQUIREMENT = "anchor apple generic";
    EXPECT_FALSE(opSignatureIsValid(path));
    config.OP_SIGNATURE_REQUIREMENT = "anchor apple generic and certificate leaf[subject.OU] = \"OTHERTEAM1\"";
    EXPECT_FALSE(opSignatureIsValid(path));
    // With the clause naming OTHERTEAM1, SIGNED_OP fails but OTHER_TEAM_OP passes, so the
    // requirement's team decides.
    EXPECT_TRUE(opSignatureIsValid(placed(OTHER_TEAM_OP)));
}

}  // namespace
}  // namespace sentrel
