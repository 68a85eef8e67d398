/*
 * Tests the inspection of the frozen op copy against a root-owned test tree. It covers the text
 * names of OpBinaryState, FrozenOpIdentity built from a stat record, and the results of
 * opBinaryState, inspectExecutable and protectedDirectoryFailure. Each row in the tables breaks
 * exactly one check while the checks before it pass, so the row order follows the order of the
 * checks, and rows that break two checks show which failure is reported. Other tests pass back an
 * expected identity, touch the file in place, swap it during the signature read, inject failing
 * system calls, or make ACLs unreadable. ReadyTree prepares the directories and the anchor before
 * each test.
 */
#include "sentrel/trust/root_owned.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/trust/anchors.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/policy.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;
using enum OpBinaryState;

// Each name must parse back to the state whose numeric value is its position in the list, so the
// enum's declaration order has to match this list exactly. For example, "changed" sits at index 15
// and must therefore be state 15.
TEST(OpBinaryStateText, EveryStateRoundTripsAndNothingElseNamesOne) {
    const std::vector<std::string_view> inOrder = {
        "ready", "missing", "not_regular", "wrong_owner", "wrong_group", "unsafe_permissions",
        "not_executable", "multiple_links", "acl_untrusted", "directory_missing", "directory_not_directory",
        "directory_wrong_owner", "directory_wrong_group", "directory_unsafe_permissions",
        "directory_acl_untrusted", "changed", "signature_invalid"};
    for (std::size_t i = 0; i < inOrder.size(); ++i) {
        auto state = opBinaryStateFromText(inOrder[i]);
        ASSERT_TRUE(state) << inOrder[i];
        // Comparing the underlying value with the index ties the enum layout to the list order,
        // not just the name mapping.
        EXPECT_EQ(static_cast<std::size_t>(*state), i) << inOrder[i];
        EXPECT_EQ(opBinaryStateText(*state), inOrder[i]);
    }
    // Only exact matches parse. A different letter case, a trailing space, a hyphen for an
    // underscore, a bare prefix and the empty string are all rejected.
    for (std::string_view other : {"", "Ready", "ready ", "signature-invalid", "directory_"}) {
        EXPECT_FALSE(opBinaryStateFromText(other)) << other;
    }
}

// The two device numbers share their low 32 bits (both 5) and differ only above them. The
// identities therefore come out unequal only if the whole st_dev value is kept rather than
// narrowed.
TEST(FrozenOpIdentity, KeepsTheDevicesFullWidth) {
    struct stat a {};
    struct stat b {};
    a.st_ino = b.st_ino = 7;
    a.st_dev = 0x0000000100000005ULL;
    b.st_dev = 0x0000000200000005ULL;
    EXPECT_NE(FrozenOpIdentity::of(a), FrozenOpIdentity::of(b));
    EXPECT_EQ(FrozenOpIdentity::of(a), FrozenOpIdentity::of(a));
}

// Size and both modification and change times, seconds and nanoseconds alike, take part in
// equality. Only device and inode decide namesSameFile, and access time takes no part at all.
TEST(FrozenOpIdentity, EveryFieldTellsAndOnlyDeviceAndInodeNameTheFile) {
    struct stat base {};
    base.st_dev = 5;
    base.st_ino = 7;
    base.st_size = 4096;
    base.st_mtim = {1700000000, 1};
    base.st_ctim = {1700000000, 2};
    const FrozenOpIdentity original = FrozenOpIdentity::of(base);
    const std::vector<std::pair<const char*, std::function<void(struct stat&)>>> sameFileChanges = {
        {"size", [](struct stat& s) { s.st_size += 1; }},
        {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
        {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
        {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec += 1; }},
        {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }},
    };
    for (const auto& [name, change] : sameFileChanges) {
        struct stat changedRecord = base;
        change(changedRecord);
        EXPECT_NE(FrozenOpIdentity::of(changedRecord), original) << name;
        EXPECT_TRUE(FrozenOpIdentity::of(changedRecord).namesSameFile(original)) << name;
    }
    // The unary plus turns each captureless lambda into a plain function pointer, so both lambdas
    // have one type and can share a braced list.
    for (auto change : {+[](struct stat& s) { s.st_dev += 1; }, +[](struct stat& s) { s.st_ino += 1; }}) {
        struct stat other = base;
        change(other);
        EXPECT_FALSE(FrozenOpIdentity::of(other).namesSameFile(original));
    }
    // Moving only st_atim still leaves the identities equal, so reading the copy never makes it
    // look changed.
    struct stat accessed = base;
    accessed.st_atim = {1800000000, 0};
    EXPECT_EQ(FrozenOpIdentity::of(accessed), original) << "reading the file (its access time) changes nothing";
}

// A tree in which the frozen copy would be ready: protected directories, the anchor trusted.
class ReadyTree : public ::testing::Test {
protected:
    // With the managed directories made and the test anchor trusted, a signed copy installed at
    // frozen() inspects as ready unless a case breaks something.
    void SetUp() override {
        tree.makeManagedDirectories();
        trustTestAnchor();
    }
    RootOwnedTree tree;
    // The path every inspection in these tests examines comes from the configuration's
    // FROZEN_OP_PATH.
    const std::string& frozen() const { return config.FROZEN_OP_PATH; }
};

// In each row, setUp arranges the tree and the copy, validateSignature is passed straight to
// opBinaryState, and expected is the state that must come back.
struct InspectionCase {
    const char* name;
    std::function<void(RootOwnedTree&, const std::string& frozen)> setUp;
    bool validateSignature;
    OpBinaryState expected;
};

// Printing only the name keeps gtest's failure output readable instead of dumping the row's bytes.
void PrintTo(const InspectionCase& row, std::ostream* out) { *out << row.name; }

class FrozenCopyStates : public ReadyTree, public ::testing::WithParamInterface<InspectionCase> {};

// One case per check, set up so that the checks before it pass: the order of the rows is the
// order of the checks, and the combined rows show which failure wins.
const InspectionCase INSPECTION_CASES[] = {
    {"signed_0755", [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f); }, true, ready},
    {"signed_0700", [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f, 0700); }, true, ready},
    {"setuid_04755_passes", [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f, 04755); }, true,
     ready},
    {"one_execute_bit_of_others_suffices",
     [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f, 0601); }, true, ready},
    {"missing", [](RootOwnedTree&, const std::string&) {}, true, missing},
    {"symbolic_link_to_a_valid_copy",
     [](RootOwnedTree&, const std::string& f) {
         // The real copy under another name would pass every check on its own.
         install(SIGNED_OP, f + ".real");
         // The inspected path is now a symbolic link, and it yields not_regular even though its
         // target is a valid copy.
         ASSERT_EQ(symlink((f + ".real").c_str(), f.c_str()), 0);
     },
     true, not_regular},
    {"directory", [](RootOwnedTree&, const std::string& f) { makeDirectory(f, 0755); }, true, not_regular},
    {"wrong_owner_and_group_writable",
     [](RootOwnedTree&, const std::string& f) {
         // The copy is both owned by another user and group-writable. wrong_owner wins, so
         // ownership is checked before permissions.
         install(SIGNED_OP, f, 0775, OTHER_UID, 0);
     },
     true, wrong_owner},
    {"wrong_group_and_group_writable",
     [](RootOwnedTree&, const std::string& f) {
         // Group ownership is likewise checked before the group-write bit.
         install(SIGNED_OP, f, 0775, 0, OTHER_GID);
     },
     true, wrong_group},
    {"group_writable_0775", [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f, 0775); }, true,
     unsafe_permissions},
    {"other_writable_0757", [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f, 0757); }, true,
     unsafe_permissions},
    {"writable_and_not_executable_0664",
     [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f, 0664); }, true, unsafe_permissions},
    {"not_executable_0644", [](RootOwnedTree&, const std::string& f) { install(SIGNED_OP, f, 0644); }, true,
     not_executable},
    {"not_executable_and_a_second_link",
     [](RootOwnedTree&, const std::string& f) {
         // Mode 0644 with a second link reports not_executable, so the execute bits are checked
         // before the link count.
         install(SIGNED_OP, f, 0644);
         // The second name is a hard link, which raises st_nlink of the same inode to 2.
         ASSERT_EQ(link(f.c_str(), (f + ".second").c_str()), 0);
     },
     true, not_executable},
    {"second_hard_link",
     [](RootOwnedTree&, const std::string& f) {
         // The default mode passes everything else, so the extra link alone decides the state
         // here.
         install(SIGNED_OP, f);
         ASSERT_EQ(link(f.c_str(), (f + ".second").c_str()), 0);
     },
     true, multiple_links},
    {"second_hard_link_and_an_acl",
     [](RootOwnedTree&, const std::string& f) {
         install(SIGNED_OP, f);
         // An ACL together with a second link reports multiple_links, so links are checked before
         // ACLs.
         addUserAclEntry(f, OTHER_UID);
         ASSERT_EQ(link(f.c_str(), (f + ".second").c_str()), 0);
     },
     true, multiple_links},
    {"extended_acl",
     [](RootOwnedTree&, const std::string& f) {
         install(SIGNED_OP, f);
         // An extra user entry is enough for the copy's ACL to count as untrusted.
         addUserAclEntry(f, OTHER_UID);
     },
     true, acl_untrusted},
    {"unsigned_with_validation", [](RootOwnedTree&, const std::string& f) { install(UNSIGNED_OP, f); }, true,
     signature_invalid},
    {"unsigned_without_validation", [](RootOwnedTree&, const std::string& f) { install(UNSIGNED_OP, f); }, false,
     ready},
    {"unsigned_with_an_acl_without_validation",
     [](RootOwnedTree&, const std::string& f) {
         install(UNSIGNED_OP, f);
         // The ACL is caught with signature validation turned off, so the ACL check does not
         // depend on the signature.
         addUserAclEntry(f, OTHER_UID);
     },
     false, acl_untrusted},
    {"another_team", [](RootOwnedTree&, const std::string& f) { install(OTHER_TEAM_OP, f); }, true,
     signature_invalid},
    {"untrusted_key",
     [](RootOwnedTree&, const std::string& f) { install(UNTRUSTED_KEY_OP, f); }, true,
     signature_invalid},
    {"one_byte_changed_after_signing",
     [](RootOwnedTree&, const std::string& f) {
         // The content differs from what was signed, so only the signature check can catch it.
         install(TAMPERED_OP, f);
     },
     true, signature_invalid},
    {"anchors_file_missing",
     [](RootOwnedTree&, const std::string& f) {
         install(SIGNED_OP, f);
         // With the anchors file gone, even a correctly signed copy is signature_invalid, because
         // no key is trusted.
         ASSERT_EQ(unlink(config.CODE_SIGNING_ANCHORS.c_str()), 0);
     },
     true, signature_invalid},
    {"anchors_file_group_writable",
     [](RootOwnedTree&, const std::string& f) {
         install(SIGNED_OP, f);
         // A group-writable anchors file is refused, giving the same state as a missing one.
         setMode(config.CODE_SIGNING_ANCHORS, 0664);
     },
     true, signature_invalid},
    // Directories come first, in list order, and stop the inspection.
    {"frozen_directory_missing_even_with_a_bad_file",
     [](RootOwnedTree& t, const std::string&) { removeTree(t.frozenDirectory()); }, true, directory_missing},
    {"libexec_a_symbolic_link_to_a_proper_directory",
     [](RootOwnedTree& t, const std::string& f) {
         install(SIGNED_OP, f);
         // Moving libexec aside frees its name, so a relative link can take its place.
         ASSERT_EQ(rename(t.at("/usr/local/libexec").c_str(), t.at("/usr/local/real-libexec").c_str()), 0);
         // The path still resolves through the link to a proper directory, yet the check reports
         // directory_not_directory for the link itself.
         ASSERT_EQ(symlink("real-libexec", t.at("/usr/local/libexec").c_str()), 0);
     },
     true, directory_not_directory},
    {"usr_local_owned_by_a_user",
     [](RootOwnedTree& t, const std::string& f) {
         install(SIGNED_OP, f);
         // An ancestor of the frozen directory with the wrong owner fails the inspection, so the
         // whole chain of directories is checked, not just the last one.
         setOwner(t.at("/usr/local"), OTHER_UID, OTHER_GID);
     },
     true, directory_wrong_owner},
    {"frozen_directory_wrong_group",
     [](RootOwnedTree& t, const std::string& f) {
         install(SIGNED_OP, f);
         // Root-owned but with another group, the frozen directory gives directory_wrong_group.
         setOwner(t.frozenDirectory(), 0, OTHER_GID);
     },
     true, directory_wrong_group},
    {"libexec_sticky_and_world_writable",
     [](RootOwnedTree& t, const std::string& f) {
         install(SIGNED_OP, f);
         // Mode 01777 is refused even with the sticky bit set; world-writable is unsafe
         // regardless.
         setMode(t.at("/usr/local/libexec"), 01777);
     },
     true, directory_unsafe_permissions},
    {"frozen_directory_with_an_access_acl",
     [](RootOwnedTree& t, const std::string& f) {
         install(SIGNED_OP, f);
         // An access ACL entry on the directory is untrusted.
         addUserAclEntry(t.frozenDirectory(), OTHER_UID);
     },
     true, directory_acl_untrusted},
    {"frozen_directory_with_a_default_acl",
     [](RootOwnedTree& t, const std::string& f) {
         install(SIGNED_OP, f);
         // A default ACL alone, one that only new entries would inherit, is also untrusted.
         addDefaultAcl(t.frozenDirectory(), OTHER_UID);
     },
     true, directory_acl_untrusted},
};

// States are compared as text so that a failure message shows their names. An identity is returned
// exactly when the state is ready, and it must equal one taken from a fresh lstat of the path.
TEST_P(FrozenCopyStates, FirstFailedCheckWins) {
    GetParam().setUp(tree, frozen());
    // std::nullopt passes no expected identity, so only the copy's own checks apply.
    OpBinaryInspection inspection = opBinaryState(std::nullopt, GetParam().validateSignature);
    EXPECT_EQ(opBinaryStateText(inspection.state), opBinaryStateText(GetParam().expected));
    EXPECT_EQ(inspection.identity.has_value(), GetParam().expected == ready);
    if (inspection.identity) {
        struct stat status {};
        // lstat is used rather than stat so the identity describes the path entry itself, matching
        // how a link is treated as not_regular.
        ASSERT_EQ(lstat(frozen().c_str(), &status), 0);
        EXPECT_EQ(*inspection.identity, FrozenOpIdentity::of(status));
    }
}

// Each instance is named after its row, so every row name must be a valid gtest name made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FrozenCopyStates, ::testing::ValuesIn(INSPECTION_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReadyTree, AnExpectedIdentityRecognisesAReplacedFile) {
    install(SIGNED_OP, frozen());
    // The identity from this first, signed inspection is the expected one that later calls are
    // compared with.
    OpBinaryInspection first = opBinaryState(std::nullopt, true);
    ASSERT_EQ(first.state, ready);
    // Passing the identity back with the signature off returns an equal inspection while the file
    // is untouched.
    EXPECT_EQ(opBinaryState(first.identity, false), first);

    // A new file with identical content and protection is still another file.
    install(SIGNED_OP, frozen() + ".new");
    // The rename puts a new inode at the path with the same bytes and mode. With the old identity
    // this is changed; without one it is ready again.
    ASSERT_EQ(rename((frozen() + ".new").c_str(), frozen().c_str()), 0);
    EXPECT_EQ(opBinaryState(first.identity, false), OpBinaryInspection::failed(changed));
    EXPECT_EQ(opBinaryState(std::nullopt, false).state, ready);
}

// What can be done to the very file whose identity was taken, keeping its inode. Without the
// signature (the daemon's re-inspection of the copy it checked at start) each of these is
// "changed": the change time moved, whatever else was put back. With it (the freeze's check of
// the copy it renamed into place) the same file passes as long as its signature does.
struct TouchCase {
    const char* name;
    std::function<void(const std::string& frozen)> touch;
    // This is the state expected when the touched file is inspected with the old identity and
    // signature validation turned on.
    OpBinaryState withSignature;
};

void PrintTo(const TouchCase& row, std::ostream* out) { *out << row.name; }

class TouchedInPlace : public ReadyTree, public ::testing::WithParamInterface<TouchCase> {};

const TouchCase TOUCH_CASES[] = {
    {"one_byte_rewritten_with_size_and_times_put_back", [](const std::string& f) { rewriteOneByteInPlace(f); },
     signature_invalid},
    {"the_same_bytes_written_again",
     [](const std::string& f) { rewriteInPlaceKeepingSizeAndTimes(f, readFile(f)); }, ready},
    {"mode_changed_and_put_back",
     [](const std::string& f) {
         // Waiting first lets the later chmod pair leave a change time different from the recorded
         // one, even though the mode ends up as before.
         waitUntilChangeTimeCanMove(f);
         setMode(f, 0700);
         setMode(f, 0755);
     },
     ready},
    {"renamed_away_and_back",
     [](const std::string& f) {
         waitUntilChangeTimeCanMove(f);
         // Renaming away and back keeps the inode but still moves its change time, once the wait
         // has made that possible.
         ASSERT_EQ(rename(f.c_str(), (f + ".aside").c_str()), 0);
         ASSERT_EQ(rename((f + ".aside").c_str(), f.c_str()), 0);
     },
     ready},
};

TEST_P(TouchedInPlace, IsChangedWithoutTheSignatureAndJudgedByItWithIt) {
    install(SIGNED_OP, frozen());
    OpBinaryInspection first = opBinaryState(std::nullopt, true);
    ASSERT_EQ(first.state, ready);
    // This is a baseline: before the touch, the recorded identity is recognised.
    ASSERT_EQ(opBinaryState(first.identity, false), first) << "untouched, it is the expected file";
    struct stat before {};
    ASSERT_EQ(lstat(frozen().c_str(), &before), 0);

    GetParam().touch(frozen());
    struct stat after {};
    ASSERT_EQ(lstat(frozen().c_str(), &after), 0);
    // The inode is confirmed unchanged, so the changed state below comes from the recorded size
    // and times, not from a replaced file.
    ASSERT_TRUE(first.identity->namesSameFile(FrozenOpIdentity::of(after))) << "the inode stayed";

    EXPECT_EQ(opBinaryState(first.identity, false), OpBinaryInspection::failed(changed));
    // With the signature checked, the touched file is judged by its content: rewritten bytes give
    // signature_invalid, while harmless touches are ready.
    EXPECT_EQ(opBinaryStateText(opBinaryState(first.identity, true).state),
              opBinaryStateText(GetParam().withSignature));
    // Repeating the check without the signature shows that nothing carried over from the signed
    // inspection makes the touched file expected again.
    EXPECT_EQ(opBinaryState(first.identity, false), OpBinaryInspection::failed(changed))
        << "a signature read meanwhile does not make the touched file expected again";
}

INSTANTIATE_TEST_SUITE_P(Table, TouchedInPlace, ::testing::ValuesIn(TOUCH_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReadyTree, AFileRenamedIntoPlaceWhileTheSignatureIsReadIsChanged) {
    install(SIGNED_OP, frozen());
    install(SIGNED_OP, frozen() + ".other");
    // The first open is the descriptor checks', the second the signature's own read by path.
    ActOnOpen swap(frozen(), 2, [&] { ASSERT_EQ(rename((frozen() + ".other").c_str(), frozen().c_str()), 0); });
    // The copy swapped in is just as valid, but the path no longer names the file whose descriptor
    // was checked, so the result is changed.
    EXPECT_EQ(inspectExecutable(frozen(), std::nullopt, true), OpBinaryInspection::failed(changed));
    // acted() confirms that the swap actually ran, so the changed result is not a false pass.
    EXPECT_TRUE(swap.acted());
}

TEST_F(ReadyTree, AnExpectedIdentityIsComparedBeforeOwnerModeAndLinks) {
    install(SIGNED_OP, frozen());
    OpBinaryInspection first = opBinaryState(std::nullopt, true);
    ASSERT_EQ(first.state, ready);
    // The replacement is unsigned, world-writable, owned by another user and group, and is about
    // to get a second link.
    install(UNSIGNED_OP, frozen() + ".new", 0777, OTHER_UID, OTHER_GID);
    ASSERT_EQ(link((frozen() + ".new").c_str(), (frozen() + ".second").c_str()), 0);
    ASSERT_EQ(rename((frozen() + ".new").c_str(), frozen().c_str()), 0);
    // With an expected identity, the new inode gives changed before owner, mode, links or
    // signature are looked at.
    EXPECT_EQ(opBinaryState(first.identity, true), OpBinaryInspection::failed(changed));
    // Without an identity, the same file reports its first real fault, wrong_owner.
    EXPECT_EQ(opBinaryState(std::nullopt, true).state, wrong_owner);
}

// A system call of a check that fails for a reason the file system cannot easily be made to
// give: which state each failure gives is part of the order of the checks.
struct FailedCallCase {
    const char* name;
    bool directory;  // protectedDirectoryFailure of the frozen directory, else inspectExecutable
    SystemCall call;
    // nth counts calls of that kind from the last reset, starting at 1.
    int nth;
    // This is the errno value the injected call fails with.
    int error;
    OpBinaryState expected;
};

void PrintTo(const FailedCallCase& row, std::ostream* out) { *out << row.name; }

class FailedCalls : public ReadyTree, public ::testing::WithParamInterface<FailedCallCase> {
protected:
    // Resetting after each row keeps one row's injection from failing a call in a later test.
    void TearDown() override { testing_hooks::resetSystemCalls(); }
};

const FailedCallCase FAILED_CALL_CASES[] = {
    {"file_lstat_denied", false, SystemCall::lstat, 1, EACCES, not_regular},
    {"file_lstat_missing", false, SystemCall::lstat, 1, ENOENT, missing},
    {"file_open_fails", false, SystemCall::open, 1, EACCES, not_regular},
    {"file_fstat_fails", false, SystemCall::fstat, 1, EIO, changed},
    // The last lstat, where the signature would be read just before: the path proves nothing.
    {"file_second_lstat_fails", false, SystemCall::lstat, 2, ENOENT, changed},
    {"directory_lstat_denied", true, SystemCall::lstat, 1, EACCES, directory_missing},
    {"directory_open_fails", true, SystemCall::open, 1, EACCES, directory_not_directory},
    {"directory_fstat_fails", true, SystemCall::fstat, 1, EIO, directory_not_directory},
};

// The table shows that only ENOENT from the first lstat means missing. EACCES gives not_regular, a
// failing fstat or second lstat gives changed, and directory call failures map to directory
// states.
TEST_P(FailedCalls, GiveTheStateOfTheirStep) {
    install(SIGNED_OP, frozen());
    const FailedCallCase& row = GetParam();
    // Resetting after install starts the call counts at zero, so nth counts only the inspection's
    // own calls.
    testing_hooks::resetSystemCalls();
    testing_hooks::failSystemCall(row.call, row.nth, row.error);
    if (row.directory) {
        EXPECT_EQ(protectedDirectoryFailure(tree.frozenDirectory()), row.expected);
    } else {
        // Without the signature, whose anchors file is read through the same calls.
        EXPECT_EQ(inspectExecutable(frozen(), std::nullopt, false), OpBinaryInspection::failed(row.expected));
    }
    // A count equal to nth shows that the inspection stopped at the failed step and made no
    // further call of that kind.
    EXPECT_EQ(testing_hooks::systemCallCount(row.call), row.nth) << "the failed call was the last of its kind";
}

INSTANTIATE_TEST_SUITE_P(Table, FailedCalls, ::testing::ValuesIn(FAILED_CALL_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReadyTree, AnOrdinaryUserWhoCannotSearchTheDirectorySeesNotRegular) {
    install(SIGNED_OP, frozen());
    // Mode 0700 removes search permission for everyone but the owner, root.
    setMode(tree.frozenDirectory(), 0700);
    // Run as an ordinary user, the return codes 1 and 2 tell which of the two expectations failed.
    int status = runAs(OTHER_UID, OTHER_GID, [&] {
        // Being unable to search toward the copy gives not_regular, like a denied lstat.
        if (inspectExecutable(frozen(), std::nullopt, false).state != not_regular) return 1;
        // A path below the unsearchable directory gives directory_missing, like a denied directory
        // lstat.
        if (protectedDirectoryFailure(tree.frozenDirectory() + "/sub") != directory_missing) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// protectedDirectoryError gives a failure's state name as text and std::nullopt when the directory
// passes.
TEST_F(ReadyTree, DirectoryChecksGiveTheirStateAsText) {
    EXPECT_EQ(protectedDirectoryError(tree.frozenDirectory()), std::nullopt);
    EXPECT_EQ(protectedDirectoryFailure(tree.at("/usr/local/nothing")), directory_missing);
    writeFile(tree.at("/usr/local/file"), "", 0644);
    EXPECT_EQ(protectedDirectoryError(tree.at("/usr/local/file")), "directory_not_directory");
    // The mode is made group-writable before the owner changes, so once the owner is restored only
    // the permissions fault remains.
    setMode(tree.frozenDirectory(), 0775);
    setOwner(tree.frozenDirectory(), OTHER_UID, 0);
    EXPECT_EQ(protectedDirectoryError(tree.frozenDirectory()), "directory_wrong_owner");
    setOwner(tree.frozenDirectory(), 0, 0);
    EXPECT_EQ(protectedDirectoryError(tree.frozenDirectory()), "directory_unsafe_permissions");
    // Search bits are not required of a protected directory.
    setMode(tree.frozenDirectory(), 0600);
    EXPECT_EQ(protectedDirectoryError(tree.frozenDirectory()), std::nullopt);
}

// A user-owned /usr/local breaks more than the op copy. The policy directories stop counting as
// protected, the anchor keys come back empty, and the inspection reports the directory fault even
// without signature validation.
TEST_F(ReadyTree, UsrLocalOwnedByAUserFailsThePolicyDirectoriesToo) {
    install(SIGNED_OP, frozen());
    ASSERT_TRUE(policyDirectoriesAreProtected());
    ASSERT_FALSE(trustedAnchorKeys().empty());
    setOwner(tree.at("/usr/local"), OTHER_UID, OTHER_GID);
    EXPECT_EQ(protectedDirectoryFailure(tree.at("/usr/local")), directory_wrong_owner);
    EXPECT_FALSE(policyDirectoriesAreProtected());
    EXPECT_TRUE(trustedAnchorKeys().empty());
    EXPECT_EQ(opBinaryState(std::nullopt, false).state, directory_wrong_owner);
}

TEST_F(ReadyTree, AnAclThatCannotBeReadIsUntrusted) {
    install(SIGNED_OP, frozen());
    std::string states = runWhereAclsCannotBeRead([&] {
        // value_or(ready) turns "no directory failure" into the text "ready", so both results can
        // be joined into one string.
        std::string directory(opBinaryStateText(protectedDirectoryFailure(tree.frozenDirectory()).value_or(ready)));
        return directory + " " + std::string(opBinaryStateText(inspectExecutable(frozen(), std::nullopt, false).state));
    });
    EXPECT_EQ(states, "directory_acl_untrusted acl_untrusted");
    // Outside the unreadable-ACL environment the same file is ready again, so the untrusted
    // results came only from the failed ACL reads.
    EXPECT_EQ(inspectExecutable(frozen(), std::nullopt, false).state, ready);
}

}  // namespace
}  // namespace sentrel
