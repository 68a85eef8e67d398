#include "sentrel/trust/op_freeze.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include "sentrel/platform/code_signature.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/swap_race.h"
#include "sentrel/tests/support/system_call_filters.h"
#include "sentrel/tests/support/tied_children.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/root_owned.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// Sets PATH for one test and puts the previous value back.
class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const char* value) {
        if (const char* old = std::getenv("PATH")) saved_ = old;
        if (value != nullptr) {
            setenv("PATH", value, 1);
        } else {
            unsetenv("PATH");
        }
    }
    ~ScopedSearchPath() {
        if (saved_) {
            setenv("PATH", saved_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }

private:
    std::optional<std::string> saved_;
};

// ---- canonicalPath ----------------------------------------------------------------------

TEST(CanonicalPath, ResolvesLinksDotsAndDotDots) {
    TempDir tree;
    makeDirectory(tree / "real");
    writeFile(tree / "real/op", "x");
    ASSERT_EQ(symlink("real", (tree / "link").c_str()), 0);
    EXPECT_EQ(canonicalPath(tree / "link/./../link/op"), tree / "real/op");
    EXPECT_EQ(canonicalPath(tree / "absent"), std::nullopt);
    EXPECT_EQ(canonicalPath(tree / "real/op/"), std::nullopt);
}

TEST(CanonicalPath, RefusesPathsThatAreNotUtf8TextEvenWhenTheyExist) {
    TempDir tree;
    writeFile(tree / "op\xff", "x");
    EXPECT_EQ(canonicalPath(tree / "op\xff"), std::nullopt);
    // A link with a clean name whose target's name is not text is refused too.
    ASSERT_EQ(symlink((tree / "op\xff").c_str(), (tree / "clean").c_str()), 0);
    EXPECT_EQ(canonicalPath(tree / "clean"), std::nullopt);
    // Overlong and surrogate encodings are not text either.
    writeFile(tree / "op\xc0\xaf", "x");
    EXPECT_EQ(canonicalPath(tree / "op\xc0\xaf"), std::nullopt);
    writeFile(tree / "op\xed\xa0\x80", "x");
    EXPECT_EQ(canonicalPath(tree / "op\xed\xa0\x80"), std::nullopt);
    writeFile(tree / "op\xc3\xa9", "x");
    EXPECT_EQ(canonicalPath(tree / "op\xc3\xa9"), tree / "op\xc3\xa9");
}

TEST(CanonicalPath, RefusesAnEmbeddedNulRatherThanResolvingTheShorterPath) {
    TempDir tree;
    writeFile(tree / "op", "x");
    std::string withNul = tree / "op";
    withNul += std::string("\0/../elsewhere", 14);
    EXPECT_EQ(canonicalPath(withNul), std::nullopt);
}

// ---- source discovery -------------------------------------------------------------------

class Sources : public ::testing::Test {
protected:
    void SetUp() override {
        trustTestAnchor();
        for (const char* directory : {"/opt", "/opt/homebrew", "/opt/homebrew/bin", "/usr/local/bin", "/elsewhere"}) {
            makeDirectory(tree.at(directory));
        }
    }
    std::string homebrew() const { return tree.at("/opt/homebrew/bin/op"); }
    std::string usrLocalBin() const { return tree.at("/usr/local/bin/op"); }
    RootOwnedTree tree;
};

TEST_F(Sources, CandidatesAreTheFixedOnesThenEachAbsolutePathEntry) {
    std::string bin = tree.at("/usr/local/bin");
    std::string path = "::relative/bin:" + bin + ":/x/:";
    EXPECT_EQ(opSourceCandidates(std::nullopt, path),
              (std::vector<std::string>{homebrew(), usrLocalBin(), bin + "/op", "/x//op"}));
    EXPECT_EQ(opSourceCandidates(std::nullopt, std::nullopt), (std::vector<std::string>{homebrew(), usrLocalBin()}));
    EXPECT_EQ(opSourceCandidates("/given/op", path), std::vector<std::string>{"/given/op"});
}

TEST_F(Sources, AnExplicitSourceMustBeAbsoluteAndIsTheOnlyCandidate) {
    install(SIGNED_OP, usrLocalBin());
    ScopedSearchPath path(nullptr);
    for (const char* relative : {"op", "./op", ""}) {
        OpSourceResolution resolution = resolveOpSource(std::string(relative));
        EXPECT_EQ(resolution.reason, "source_not_absolute") << relative;
        EXPECT_FALSE(resolution.path);
    }
    OpSourceResolution missing = resolveOpSource(tree.at("/elsewhere/op"));
    EXPECT_EQ(missing.reason, "source_missing");
    EXPECT_FALSE(missing.path);
    EXPECT_EQ(resolveOpSource(usrLocalBin()).path, usrLocalBin());
}

TEST_F(Sources, ALinkedCandidateResolvesToItsTarget) {
    install(SIGNED_OP, tree.at("/elsewhere/op-2.30"));
    ASSERT_EQ(symlink((tree.at("/elsewhere/op-2.30")).c_str(), usrLocalBin().c_str()), 0);
    ScopedSearchPath path(nullptr);
    OpSourceResolution resolution = resolveOpSource(std::nullopt);
    EXPECT_EQ(resolution.reason, "ready");
    EXPECT_EQ(resolution.path, tree.at("/elsewhere/op-2.30"));
}

TEST_F(Sources, TheFirstValidCandidateWinsAndInvalidOnesAreSkipped) {
    install(UNSIGNED_OP, homebrew());
    install(SIGNED_OP, tree.at("/elsewhere/op"));
    ScopedSearchPath path(tree.at("/elsewhere").c_str());
    EXPECT_EQ(resolveOpSource(std::nullopt).path, tree.at("/elsewhere/op"));
}

TEST_F(Sources, ACandidateReachedTwiceIsTriedOnce) {
    install(UNSIGNED_OP, usrLocalBin());
    std::string path = "::relative/bin:" + tree.at("/usr/local/bin") + ":" + tree.at("/usr/local/bin/");
    ScopedSearchPath search(path.c_str());
    testing_hooks::resetSystemCalls();
    OpSourceResolution resolution = resolveOpSource(std::nullopt);
    // Each try opens the candidate once, and only without following a link.
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::openWithoutSymlinks), 1);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::open), 0);
    EXPECT_EQ(resolution.reason, "source_signature_invalid");
}

TEST_F(Sources, ExistingButUntrustedCandidatesGiveSignatureInvalid) {
    ScopedSearchPath path(nullptr);
    EXPECT_EQ(resolveOpSource(std::nullopt).reason, "source_missing");
    for (const char* fixture : {UNSIGNED_OP, OTHER_TEAM_OP, UNTRUSTED_KEY_OP, TAMPERED_OP}) {
        install(fixture, usrLocalBin());
        EXPECT_EQ(resolveOpSource(std::nullopt).reason, "source_signature_invalid") << fixture;
    }
    ASSERT_EQ(unlink(usrLocalBin().c_str()), 0);
    makeDirectory(usrLocalBin());
    EXPECT_EQ(resolveOpSource(std::nullopt).reason, "source_signature_invalid");
}

TEST_F(Sources, ASourceMayBelongToAUserWithOnlyItsOwnersExecuteBit) {
    install(SIGNED_OP, usrLocalBin(), 0766, OTHER_UID, OTHER_GID);
    EXPECT_TRUE(sourceExecutableIsValid(usrLocalBin()));
    setMode(usrLocalBin(), 0666);
    EXPECT_FALSE(sourceExecutableIsValid(usrLocalBin()));
}

// A candidate is judged by the one file its single open reached: a file renamed over its path
// while that open waits is neither read nor judged.
TEST_F(Sources, ACandidateIsJudgedByTheFileItsOneOpenReached) {
    const struct {
        const char* opened;
        const char* renamedOver;
        bool valid;
    } cases[] = {{SIGNED_OP, UNSIGNED_OP, true}, {UNSIGNED_OP, SIGNED_OP, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opened);
        install(c.opened, usrLocalBin());
        install(c.renamedOver, usrLocalBin() + ".other");
        ActOnOpen swap(usrLocalBin(), 1,
                       [&] { ASSERT_EQ(rename((usrLocalBin() + ".other").c_str(), usrLocalBin().c_str()), 0); });
        ActOnOpen secondOpen(usrLocalBin(), 2, [] {});
        ActOnOpen renamedIn(usrLocalBin() + ".other", 1, [] {});
        EXPECT_EQ(sourceExecutableIsValid(usrLocalBin()), c.valid);
        EXPECT_TRUE(swap.acted());
        EXPECT_FALSE(secondOpen.acted()) << "the file opened was opened again";
        EXPECT_FALSE(renamedIn.acted()) << "the path was opened again";
    }
}

TEST_F(Sources, ALinkInTheCanonicalPathIsNotFollowed) {
    install(SIGNED_OP, tree.at("/elsewhere/op"));
    ASSERT_EQ(symlink(tree.at("/elsewhere/op").c_str(), usrLocalBin().c_str()), 0);
    EXPECT_FALSE(sourceExecutableIsValid(usrLocalBin()));
    ASSERT_EQ(symlink(tree.at("/elsewhere").c_str(), tree.at("/linked").c_str()), 0);
    EXPECT_FALSE(sourceExecutableIsValid(tree.at("/linked/op")));
    EXPECT_TRUE(sourceExecutableIsValid(tree.at("/elsewhere/op")));
}

// ---- protected directories --------------------------------------------------------------

uid_t ownerOf(const std::string& path) { return statusOf(path).st_uid; }

class Directories : public ::testing::Test {
protected:
    void TearDown() override { testing_hooks::resetSystemCalls(); }
    RootOwnedTree tree;
};

TEST_F(Directories, MissingManagedDirectoriesAreMadeRootOwned0755WhateverTheUmask) {
    mode_t old = umask(0077);
    EXPECT_TRUE(prepareProtectedOpDirectories().ready());
    umask(old);
    for (const char* directory : {"/usr/local/libexec", "/usr/local/libexec/sentrel"}) {
        EXPECT_EQ(modeOf(tree.at(directory)), 0755u) << directory;
        EXPECT_EQ(protectedDirectoryFailure(tree.at(directory)), std::nullopt) << directory;
    }
    // Existing protected directories pass as they are.
    EXPECT_TRUE(prepareProtectedOpDirectories().ready());
}

TEST_F(Directories, AnUnsafeAnchorStopsBeforeAnythingIsMade) {
    setMode(tree.at("/usr/local"), 0775);
    EXPECT_EQ(prepareProtectedOpDirectories().text(), "directory_unsafe_permissions");
    EXPECT_FALSE(pathExists(tree.at("/usr/local/libexec")));
}

TEST_F(Directories, AnExistingDirectoryIsCheckedAndNeverRepaired) {
    tree.makeManagedDirectories();
    setOwner(tree.frozenDirectory(), OTHER_UID, 0);
    EXPECT_EQ(prepareProtectedOpDirectories().text(), "directory_wrong_owner");
    EXPECT_EQ(ownerOf(tree.frozenDirectory()), OTHER_UID);
    setOwner(tree.frozenDirectory(), 0, 0);
    addUserAclEntry(tree.frozenDirectory(), OTHER_UID);
    EXPECT_EQ(prepareProtectedOpDirectories().text(), "directory_acl_untrusted");
}

TEST_F(Directories, ALinkOrAFileInAManagedPlaceIsNotADirectory) {
    makeDirectory(tree.at("/usr/local/real-libexec"));
    ASSERT_EQ(symlink("real-libexec", tree.at("/usr/local/libexec").c_str()), 0);
    EXPECT_EQ(prepareProtectedOpDirectories().text(), "directory_not_directory");
    ASSERT_EQ(unlink(tree.at("/usr/local/libexec").c_str()), 0);
    writeFile(tree.at("/usr/local/libexec"), "", 0644);
    EXPECT_EQ(prepareProtectedOpDirectories().text(), "directory_not_directory");
}

TEST_F(Directories, EachFailedStepOfMakingADirectoryHasItsReasonAndTheDirectoryStays) {
    const std::pair<SystemCall, const char*> steps[] = {
        {SystemCall::mkdir, "directory_create_failed"},
        {SystemCall::fchown, "directory_ownership_failed"},
        {SystemCall::fchmod, "directory_mode_failed"},
    };
    for (const auto& [call, reason] : steps) {
        RootOwnedTree fresh;
        testing_hooks::resetSystemCalls();
        // The second directory fails, so the first one shows what stays.
        testing_hooks::failSystemCall(call, 2, EIO);
        EXPECT_EQ(prepareProtectedOpDirectories().text(), reason);
        EXPECT_EQ(protectedDirectoryFailure(fresh.at("/usr/local/libexec")), std::nullopt) << reason;
        EXPECT_EQ(pathExists(fresh.frozenDirectory()), call != SystemCall::mkdir) << reason;
        testing_hooks::resetSystemCalls();
    }
}

// ---- freezing ---------------------------------------------------------------------------

// A tree with a signed source and, when asked, a previous frozen copy of other content.
struct FreezeScene {
    explicit FreezeScene(bool withPrevious, bool withDirectories = true) {
        trustTestAnchor();
        makeDirectory(tree.at("/usr/local/bin"));
        install(SIGNED_OP, source);
        newBytes = readFile(source);
        if (withDirectories) tree.makeManagedDirectories();
        if (withPrevious) {
            install(UNSIGNED_OP, config.FROZEN_OP_PATH);
            previousBytes = readFile(config.FROZEN_OP_PATH);
        }
    }

    std::vector<std::string> backups() const { return namesStartingWith(tree.frozenDirectory(), ".op.previous."); }
    std::vector<std::string> staged() const { return namesStartingWith(tree.frozenDirectory(), ".op.freeze."); }
    std::vector<std::string> backupStages() const {
        return namesStartingWith(tree.frozenDirectory(), ".op.previous-stage.");
    }
    std::optional<std::string> frozenBytes() const {
        if (!pathExists(config.FROZEN_OP_PATH)) return std::nullopt;
        return readFile(config.FROZEN_OP_PATH);
    }

    // What the outcome table allows to remain after reason.
    void expectFilesFor(const std::string& reason) const {
        SCOPED_TRACE("reason " + reason);
        EXPECT_TRUE(staged().empty());
        EXPECT_TRUE(backupStages().empty());
        const bool hadPrevious = previousBytes.has_value();
        if (reason == "installed_copy_verified") {
            EXPECT_EQ(frozenBytes(), newBytes);
            ASSERT_EQ(backups().size(), hadPrevious ? 1u : 0u);
            if (hadPrevious) {
                EXPECT_EQ(readFile(tree.frozenDirectory() + "/" + backups()[0]), *previousBytes);
            }
            EXPECT_EQ(inspectExecutable(config.FROZEN_OP_PATH, std::nullopt, true).state, OpBinaryState::ready);
        } else if (reason.ends_with("_restore_failed")) {
            // Whatever the failed restore left, the previous copy is never lost.
            if (hadPrevious) {
                bool kept = frozenBytes() == previousBytes;
                for (const std::string& name : backups()) {
                    kept = kept || readFile(tree.frozenDirectory() + "/" + name) == *previousBytes;
                }
                EXPECT_TRUE(kept);
            }
        } else {
            EXPECT_EQ(frozenBytes(), previousBytes);
            EXPECT_TRUE(backups().empty());
        }
    }

    RootOwnedTree tree;
    std::string source = tree.at("/usr/local/bin/op");
    std::string newBytes;
    std::optional<std::string> previousBytes;
};

class Freezing : public ::testing::Test {
protected:
    void SetUp() override { testing_hooks::resetSystemCalls(); }
    void TearDown() override { testing_hooks::resetSystemCalls(); }
};

TEST_F(Freezing, WithoutAPreviousCopyOnlyTheNewCopyIsLeft) {
    FreezeScene scene(false, false);
    FreezeResult result = freezeOpBinary(scene.source);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.reason, "installed_copy_verified");
    scene.expectFilesFor(result.reason);
    EXPECT_EQ(modeOf(config.FROZEN_OP_PATH), 0755u);
    std::vector<std::string> names = namesStartingWith(scene.tree.frozenDirectory(), "");
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", std::string(FREEZE_LOCK_NAME), "op"}));
}

TEST_F(Freezing, APreviousCopyIsKeptUnderABackupNameWithAnUpperCaseUuid) {
    FreezeScene scene(true);
    // What a daemon that started with the previous copy keeps and re-inspects against.
    OpBinaryInspection before = opBinaryState(std::nullopt, false);
    ASSERT_EQ(before.state, OpBinaryState::ready);
    FreezeResult result = freezeOpBinary(scene.source);
    ASSERT_EQ(result.reason, "installed_copy_verified");
    scene.expectFilesFor(result.reason);
    EXPECT_EQ(opBinaryState(before.identity, false).state, OpBinaryState::changed);
    const std::regex backupName(R"(\.op\.previous\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
    EXPECT_TRUE(std::regex_match(scene.backups()[0], backupName)) << scene.backups()[0];

    // The backup is a copy of its own, with the previous copy's owner, group and mode: the
    // frozen path never had a second link.
    struct stat backup = statusOf(scene.tree.frozenDirectory() + "/" + scene.backups()[0]);
    EXPECT_FALSE(sameFile(backup, statusOf(config.FROZEN_OP_PATH)));
    EXPECT_EQ(backup.st_nlink, 1u);
    EXPECT_EQ(backup.st_uid, 0u);
    EXPECT_EQ(backup.st_mode & 07777, 0755u);

    // A second freeze keeps only its own backup, the copy the first one froze.
    ASSERT_EQ(freezeOpBinary(scene.source).reason, "installed_copy_verified");
    ASSERT_EQ(scene.backups().size(), 1u);
    EXPECT_EQ(readFile(scene.tree.frozenDirectory() + "/" + scene.backups()[0]), scene.newBytes);
}

TEST_F(Freezing, TheStagedCopyIsNamedWithThePidAndAnUpperCaseUuid) {
    FreezeScene scene(false);
    std::vector<std::string> whileStaged;
    {
        // The second open of the anchors file is the staged copy's signature check.
        ActOnOpen look(config.CODE_SIGNING_ANCHORS, 2,
                       [&] { whileStaged = namesStartingWith(scene.tree.frozenDirectory(), ".op."); });
        ASSERT_EQ(freezeOpBinary(scene.source).reason, "installed_copy_verified");
        EXPECT_TRUE(look.acted());
    }
    // Beside the staged copy, only the lock file that the freeze holds.
    ASSERT_EQ(whileStaged.size(), 2u);
    EXPECT_EQ(whileStaged[1], FREEZE_LOCK_NAME);
    const std::regex stagedName("\\.op\\.freeze\\." + std::to_string(getpid()) +
                                R"(\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
    EXPECT_TRUE(std::regex_match(whileStaged[0], stagedName)) << whileStaged[0];
    scene.expectFilesFor("installed_copy_verified");
}

TEST_F(Freezing, AsAnOrdinaryUserNothingIsTouched) {
    FreezeScene scene(false, false);
    int status = runAs(OTHER_UID, OTHER_GID, [&] { return freezeOpBinary(scene.source).reason == "root_required" ? 0 : 1; });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(pathExists(scene.tree.at("/usr/local/libexec")));
}

TEST_F(Freezing, SourceAndDirectoryReasonsPassThroughUnchanged) {
    FreezeScene scene(true);
    EXPECT_EQ(freezeOpBinary(std::string("op")).reason, "source_not_absolute");
    EXPECT_EQ(freezeOpBinary(scene.tree.at("/usr/local/bin/absent")).reason, "source_missing");
    install(UNSIGNED_OP, scene.tree.at("/usr/local/bin/unsigned"));
    EXPECT_EQ(freezeOpBinary(scene.tree.at("/usr/local/bin/unsigned")).reason, "source_signature_invalid");
    setOwner(scene.tree.frozenDirectory(), 0, OTHER_GID);
    FreezeResult result = freezeOpBinary(scene.source);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "directory_wrong_group");
    scene.expectFilesFor(result.reason);
}

TEST_F(Freezing, SomethingOtherThanARegularFileAtTheFrozenPathIsLeftAlone) {
    FreezeScene scene(false);
    install(SIGNED_OP, scene.tree.at("/usr/local/bin/real"));
    ASSERT_EQ(symlink(scene.tree.at("/usr/local/bin/real").c_str(), config.FROZEN_OP_PATH.c_str()), 0);
    EXPECT_EQ(freezeOpBinary(scene.source).reason, "existing_frozen_not_regular");
    EXPECT_TRUE(scene.staged().empty());
    struct stat status {};
    ASSERT_EQ(lstat(config.FROZEN_OP_PATH.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));

    ASSERT_EQ(unlink(config.FROZEN_OP_PATH.c_str()), 0);
    makeDirectory(config.FROZEN_OP_PATH);
    EXPECT_EQ(freezeOpBinary(scene.source).reason, "existing_frozen_not_regular");
    EXPECT_TRUE(scene.staged().empty());
}

// What is frozen is what the source's one open reached, whatever is renamed over its path while
// that open waits: the path is never opened again, so the file renamed in is never read.
TEST_F(Freezing, ASourceReplacedWhileItIsOpenedIsCopiedFromTheFileOpened) {
    const struct {
        const char* renamedOver;
        const char* reason;
    } cases[] = {{UNSIGNED_OP, "installed_copy_verified"}, {SIGNED_OP, "source_signature_invalid"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        FreezeScene scene(true);
        const bool opensSigned = std::string(c.renamedOver) == UNSIGNED_OP;
        if (!opensSigned) install(UNSIGNED_OP, scene.source);
        install(c.renamedOver, scene.source + ".other");
        ActOnOpen swap(scene.source, 1, [&] {
            ASSERT_EQ(rename((scene.source + ".other").c_str(), scene.source.c_str()), 0);
        });
        ActOnOpen renamedIn(scene.source + ".other", 1, [] {});
        FreezeResult result = freezeOpBinary(scene.source);
        EXPECT_TRUE(swap.acted());
        EXPECT_FALSE(renamedIn.acted()) << "the source's path was opened again";
        EXPECT_EQ(result.reason, c.reason);
        scene.expectFilesFor(result.reason);
    }
}

// A signed op other than the fixture that meets the requirement all the same: the fixture's code
// with its last byte changed and grown or shrunk by lengthChange bytes, signed for the required
// team with the test anchor key. Whoever holds a trusted key can make one.
std::string anotherSignedOp(long lengthChange) {
    const std::string fixture = readFile(fixturePath(SIGNED_OP));
    std::vector<std::uint8_t> code(fixture.begin(), fixture.end() - platform::SIGNATURE_TRAILER_BYTES);
    if (lengthChange < 0) code.resize(code.size() - static_cast<std::size_t>(-lengthChange));
    code.insert(code.end(), static_cast<std::size_t>(std::max(lengthChange, 0L)), 0x90);
    code.back() ^= 0x5a;
    std::ifstream keyFile(fixturePath("keys/anchor.key"));
    std::string label, privateHex;
    keyFile >> label >> privateHex;
    const std::optional<platform::Ed25519PrivateKey> key = platform::keyFromHex(privateHex);
    const std::optional<std::string> team = platform::requirementTeam(config.OP_SIGNATURE_REQUIREMENT);
    if (label != "private" || !key || !team) throw std::runtime_error("no test anchor key or team");
    const std::vector<std::uint8_t> signedFile = platform::signCode(code, *team, *key);
    return std::string(signedFile.begin(), signedFile.end());
}

// The largest any staged copy grew, looked at after every write of the freeze (none of these
// freezes has a previous copy to set aside, so every staged file is the source's copy).
class StagedGrowth {
public:
    explicit StagedGrowth(const FreezeScene& scene) : scene_(scene) { watchNextWrite(); }
    [[nodiscard]] off_t largest() const { return largest_; }

private:
    void watchNextWrite() {
        testing_hooks::afterSystemCall(SystemCall::write, 1, [this] {
            for (const std::string& name : scene_.staged()) {
                struct stat status {};
                if (lstat((scene_.tree.frozenDirectory() + "/" + name).c_str(), &status) == 0) {
                    largest_ = std::max(largest_, status.st_size);
                }
            }
            watchNextWrite();
        });
    }

    const FreezeScene& scene_;
    off_t largest_ = 0;
};

// Writes bytes over the start of the file at path without truncating it, as `dd conv=notrunc`.
void writeInPlace(const std::string& path, const std::string& bytes) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

void resize(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0) << path; }

// The source's owner changes it after root has checked it: before the copy reads a byte, and
// after the copy's first read. The copy never takes a byte past the length that was checked,
// and what is frozen is the checked file or nothing: never another file, however well signed.
struct ChangedSourceCase {
    const char* name;
    // The length change of the other signed op the change writes (see anotherSignedOp), if any.
    std::optional<long> otherOp;
    // Changes the source at path, whose checked bytes are checked, with the other op's bytes.
    std::function<void(const std::string& path, const std::string& checked, const std::string& other)> change;
    // The reason when the change comes before the copy's first read, and after it: a change
    // wholly within the bytes already read leaves the copy with the checked bytes.
    const char* reasonBefore = "source_changed";
    const char* reasonMidCopy = "source_changed";
};

void PrintTo(const ChangedSourceCase& c, std::ostream* out) { *out << c.name; }

class ChangedSource : public Freezing, public ::testing::WithParamInterface<ChangedSourceCase> {};

TEST_P(ChangedSource, IsRefusedAndNeverCopiedPastTheCheckedLength) {
    const ChangedSourceCase& c = GetParam();
    for (bool midCopy : {false, true}) {
        SCOPED_TRACE(midCopy ? "after the copy's first read" : "before the copy's first read");
        FreezeScene scene(false);
        ASSERT_GT(scene.newBytes.size(), 65536u) << "the copy must take more than one read";
        const std::string other = c.otherOp ? anotherSignedOp(*c.otherOp) : "";
        if (c.otherOp) {
            // The other op is itself a source that freezes.
            writeFile(scene.tree.at("/usr/local/bin/other"), other, 0755);
            ASSERT_TRUE(sourceExecutableIsValid(scene.tree.at("/usr/local/bin/other")));
        }
        bool changed = false;
        const auto change = [&] {
            c.change(scene.source, scene.newBytes, other);
            changed = true;
        };
        if (midCopy) {
            testing_hooks::afterSystemCall(SystemCall::read, 1, change);
        } else {
            testing_hooks::beforeSystemCall(SystemCall::read, 1, change);
        }
        StagedGrowth growth(scene);
        const FreezeResult result = freezeOpBinary(scene.source);
        testing_hooks::resetSystemCalls();
        ASSERT_TRUE(changed) << "the copy never read the source";
        EXPECT_EQ(result.reason, midCopy ? c.reasonMidCopy : c.reasonBefore);
        EXPECT_LE(growth.largest(), static_cast<off_t>(scene.newBytes.size()));
        // Frozen, if at all, is the file that was checked.
        scene.expectFilesFor(result.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedSource,
    ::testing::Values(
        ChangedSourceCase{"grown_by_a_mebibyte", std::nullopt,
                          [](const std::string& path, const std::string& checked, const std::string&) {
                              resize(path, static_cast<off_t>(checked.size()) + (1 << 20));
                          }},
        ChangedSourceCase{"grown_by_one_byte", std::nullopt,
                          [](const std::string& path, const std::string& checked, const std::string&) {
                              resize(path, static_cast<off_t>(checked.size()) + 1);
                          }},
        ChangedSourceCase{"shrunk_by_one_byte", std::nullopt,
                          [](const std::string& path, const std::string& checked, const std::string&) {
                              resize(path, static_cast<off_t>(checked.size()) - 1);
                          }},
        ChangedSourceCase{"shrunk_to_its_first_read", std::nullopt,
                          [](const std::string& path, const std::string&, const std::string&) { resize(path, 65536); }},
        ChangedSourceCase{"rewritten_in_place_with_another_signed_op_of_its_length", 0,
                          [](const std::string& path, const std::string&, const std::string& other) {
                              writeInPlace(path, other);
                          }},
        ChangedSourceCase{"rewritten_in_place_with_a_longer_signed_op", 4096,
                          [](const std::string& path, const std::string&, const std::string& other) {
                              writeInPlace(path, other);
                          }},
        ChangedSourceCase{"replaced_in_place_by_a_shorter_signed_op", -4096,
                          [](const std::string& path, const std::string&, const std::string& other) {
                              resize(path, 0);
                              writeInPlace(path, other);
                          }},
        ChangedSourceCase{"its_first_bytes_rewritten", std::nullopt,
                          [](const std::string& path, const std::string& checked, const std::string&) {
                              std::string first = checked.substr(0, 100);
                              for (char& byte : first) byte = static_cast<char>(~byte);
                              writeInPlace(path, first);
                          },
                          "source_changed", "installed_copy_verified"},
        ChangedSourceCase{"rewritten_with_the_same_bytes", std::nullopt,
                          [](const std::string& path, const std::string& checked, const std::string&) {
                              writeInPlace(path, checked);
                          },
                          "installed_copy_verified", "installed_copy_verified"}),
    [](const auto& row) { return std::string(row.param.name); });

// body's text, run in a forked child that leads a session of its own without a controlling
// terminal; absent when the child has not ended within the limit (it is then killed) or ended
// otherwise than by returning.
std::optional<std::string> runAsSessionLeaderWithin(std::chrono::seconds limit,
                                                    const std::function<std::string()>& body) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = forkTiedChild();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(result[0]);
        std::string text = setsid() < 0 ? "setsid failed" : body();
        (void)!write(result[1], text.data(), text.size());
        _exit(0);
    }
    close(result[1]);
    UniqueFd reader(result[0]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    bool ended = false;
    while (!ended) {
        pollfd ready{reader.get(), POLLIN, 0};
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[256];
        const ssize_t count = read(reader.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ended = true;
        } else {
            text.append(buffer, static_cast<std::size_t>(count));
        }
    }
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// What stands at the source's path instead of a regular file. Each is made by the child that
// freezes, which leads a session without a terminal, so that a terminal opened without
// O_NOCTTY would become its controlling one. Each returns "" when made.
struct SpecialSourceCase {
    const char* name;
    std::function<std::string(const std::string& path)> make;
};

void PrintTo(const SpecialSourceCase& c, std::ostream* out) { *out << c.name; }

// A FIFO without a writer, whose blocking open would wait for one for ever.
std::string makeFifo(const std::string& path) { return mkfifo(path.c_str(), 0755) == 0 ? "" : "mkfifo failed"; }

std::string makeListeningSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // kept open while the child runs
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return "no socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        return "bind failed";
    }
    return "";
}

// A fresh pseudo-terminal's other side, which no session has as its terminal yet, bound over a
// file at path in a mount namespace of the child's own (a terminal of the kernel's pseudo-terminal
// file system opens only through that file system). Opened here with O_NOCTTY first, to show that
// it opens at all.
std::string makeTerminalDevice(const std::string& path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);  // kept open while the child runs
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal";
    const char* terminal = ptsname(master);
    if (terminal == nullptr) return "no pseudo-terminal device";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "no mount namespace";
    }
    if (!UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755)) ||
        mount(terminal, path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "cannot bind the terminal";
    }
    UniqueFd opened(open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!opened || fstat(opened.get(), &status) != 0 || !S_ISCHR(status.st_mode)) return "the terminal does not open";
    return "";
}

std::string makeDirectoryThere(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 ? "" : "mkdir failed"; }

class SpecialSource : public Freezing, public ::testing::WithParamInterface<SpecialSourceCase> {};

// Nothing but a regular file is a source: whether given as the source or met as a candidate in
// PATH, each is refused at once, as an invalid source, without the freeze taking a terminal.
TEST_P(SpecialSource, IsRefusedAtOnceWithoutTakingATerminal) {
    for (bool explicitSource : {true, false}) {
        SCOPED_TRACE(explicitSource ? "given as the source" : "met in PATH");
        FreezeScene scene(false);
        const std::string elsewhere = scene.tree.at("/elsewhere");
        makeDirectory(elsewhere);
        const std::string path = elsewhere + "/op";
        // The fixed candidates are absent, so the search reaches the one in PATH.
        ASSERT_EQ(unlink(scene.source.c_str()), 0);
        ScopedSearchPath search(elsewhere.c_str());
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> outcome = runAsSessionLeaderWithin(GENEROUS_WAIT, [&]() -> std::string {
            if (std::string problem = GetParam().make(path); !problem.empty()) return "set-up: " + problem;
            const std::string reason =
                freezeOpBinary(explicitSource ? std::optional<std::string>(path) : std::nullopt).reason;
            UniqueFd terminal(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
            return reason + (terminal ? ", with a controlling terminal" : "");
        });
        ASSERT_TRUE(outcome.has_value())
            << "the freeze had not ended after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s";
        EXPECT_EQ(*outcome, "source_signature_invalid");
        scene.expectFilesFor("source_signature_invalid");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialSource,
                         ::testing::Values(SpecialSourceCase{"fifo", makeFifo},
                                           SpecialSourceCase{"socket", makeListeningSocket},
                                           SpecialSourceCase{"terminal_device", makeTerminalDevice},
                                           SpecialSourceCase{"directory", makeDirectoryThere}),
                         [](const auto& row) { return std::string(row.param.name); });

// The staged copy at the moments it holds bytes not yet inspected: what its mode and owner are,
// and whether another user can open it.
std::string stagedCopyAsSeen(const FreezeScene& scene) {
    std::vector<std::string> names = scene.staged();
    if (names.size() != 1) return "no staged copy";
    const std::string path = scene.tree.frozenDirectory() + "/" + names[0];
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "staged copy gone";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    const int opened = runAs(OTHER_UID, OTHER_GID, [&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return 1;
        return errno == EACCES ? 0 : 2;
    });
    return std::string(mode) + " " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) +
           (opened == 0 ? ", refused to another user" : ", open to another user");
}

TEST_F(Freezing, TheStagedCopyIsRootsAloneUntilItHasPassedItsInspection) {
    FreezeScene scene(true);
    std::string afterFirstWrite, afterStagedMode, whileInspected;
    testing_hooks::afterSystemCall(SystemCall::write, 1, [&] { afterFirstWrite = stagedCopyAsSeen(scene); });
    // The managed directories exist, so the first fchmod is the lock file's and the second the
    // staged copy's.
    testing_hooks::afterSystemCall(SystemCall::fchmod, 2, [&] { afterStagedMode = stagedCopyAsSeen(scene); });
    {
        ActOnOpen inspected(config.CODE_SIGNING_ANCHORS, 2, [&] { whileInspected = stagedCopyAsSeen(scene); });
        ASSERT_EQ(freezeOpBinary(scene.source).reason, "installed_copy_verified");
        EXPECT_TRUE(inspected.acted());
    }
    EXPECT_EQ(afterFirstWrite, "0700 0:0, refused to another user");
    EXPECT_EQ(afterStagedMode, "0700 0:0, refused to another user");
    EXPECT_EQ(whileInspected, "0700 0:0, refused to another user");
    // Only the inspected copy takes the final mode.
    EXPECT_EQ(modeOf(config.FROZEN_OP_PATH), 0755u);
    scene.expectFilesFor("installed_copy_verified");
}

// The source's path is canonical when it is opened, so a symbolic link found in it then means
// that the tree was changed after it was resolved. Each link here leads to the same signed op:
// the link alone refuses the source, through openat2 and through the walk that stands in for it.
struct LinkedComponentCase {
    const char* name;
    const char* component;  // below the user's directory; it becomes a link to a copy of itself
};

void PrintTo(const LinkedComponentCase& c, std::ostream* out) { *out << c.name; }

class LinkedSourceComponent : public Freezing, public ::testing::WithParamInterface<LinkedComponentCase> {};

TEST_P(LinkedSourceComponent, RefusesTheSourceAsChanged) {
    for (bool withOpenat2 : {true, false}) {
        SCOPED_TRACE(withOpenat2 ? "through openat2" : "walking the path");
        FreezeScene scene(true);
        const std::string user = scene.tree.at("/home/user");
        makeDirectory(scene.tree.at("/home"));
        for (const char* directory : {"", "/tools", "/tools/bin"}) makeDirectory(user + directory);
        const std::string source = user + "/tools/bin/op";
        install(SIGNED_OP, source);
        const std::string linked = user + GetParam().component;
        const auto freeze = [&] {
            // Between the source's resolution and its one open, as a racing owner would.
            testing_hooks::beforeSystemCall(SystemCall::openWithoutSymlinks, 1, [&] {
                const std::string name = splitPath(linked).name;
                ASSERT_EQ(rename(linked.c_str(), (linked + ".real").c_str()), 0);
                ASSERT_EQ(symlink((name + ".real").c_str(), linked.c_str()), 0);
            });
            std::string reason = freezeOpBinary(source).reason;
            testing_hooks::resetSystemCalls();
            return reason;
        };
        const std::string reason = withOpenat2 ? freeze() : runWithoutOpenat2(freeze);
        EXPECT_EQ(reason, "source_changed");
        scene.expectFilesFor(reason);
        // The same path, resolved afresh, is a valid source.
        EXPECT_EQ(withOpenat2 ? freezeOpBinary(source).reason
                              : runWithoutOpenat2([&] { return freezeOpBinary(source).reason; }),
                  "installed_copy_verified");
    }
}

INSTANTIATE_TEST_SUITE_P(Components, LinkedSourceComponent,
                         ::testing::Values(LinkedComponentCase{"the_file_itself", "/tools/bin/op"},
                                           LinkedComponentCase{"its_directory", "/tools/bin"},
                                           LinkedComponentCase{"a_directory_above", "/tools"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Freezing, ASearchThatMeetsALinkInACanonicalPathEndsAsChanged) {
    FreezeScene scene(false);
    ScopedSearchPath path(nullptr);
    const std::string bin = scene.tree.at("/usr/local/bin");
    testing_hooks::beforeSystemCall(SystemCall::openWithoutSymlinks, 1, [&] {
        ASSERT_EQ(rename(bin.c_str(), (bin + ".real").c_str()), 0);
        ASSERT_EQ(symlink("bin.real", bin.c_str()), 0);
    });
    OpSourceResolution resolution = resolveOpSource(std::nullopt);
    EXPECT_EQ(resolution.reason, "source_changed");
    EXPECT_FALSE(resolution.path);
}

// Another user swaps a directory of the source's path with a link to a root-only directory that
// holds a root-only file, as fast as it can, while root freezes again and again, and tries to
// read every staged copy it sees. Whatever the timing, the root-only file is never staged where
// that user can read it, nor frozen; a staged copy opens to that user only once it has passed
// its inspection (before, it is root's alone: TheStagedCopyIsRootsAloneUntilItHasPassedItsInspection),
// and then holds exactly the source that was checked; each freeze either refuses the source or
// freezes a verified copy of it.
TEST_F(Freezing, ASourceDirectorySwappedWithALinkNeverExposesWhatRootStages) {
    FreezeScene scene(true);
    const std::string user = scene.tree.at("/home/user");
    makeDirectory(scene.tree.at("/home"));
    makeDirectory(user);
    makeDirectory(user + "/bin");
    const std::string source = user + "/bin/op";
    install(SIGNED_OP, source, 0755, OTHER_UID, OTHER_GID);
    setOwner(user + "/bin", OTHER_UID, OTHER_GID);
    setOwner(user, OTHER_UID, OTHER_GID);
    const std::string rootOnly = scene.tree.at("/root-only");
    makeDirectory(rootOnly, 0700);
    const std::string secret = "root-only bytes that no other user may read\n";
    writeFile(rootOnly + "/op", secret, 0700);
    ASSERT_EQ(symlink(rootOnly.c_str(), (user + "/bin.swapped").c_str()), 0);
    ASSERT_EQ(lchown((user + "/bin.swapped").c_str(), OTHER_UID, OTHER_GID), 0);

    SwappingUser swapper(OTHER_UID, OTHER_GID, user + "/bin", user + "/bin.swapped", scene.tree.frozenDirectory(),
                         ".op.freeze.", scene.newBytes);
    std::map<std::string, int> reasons;
    for (int freeze = 0; freeze < 60; ++freeze) {
        const std::string reason = freezeOpBinary(source).reason;
        ++reasons[reason];
        if (reason == "installed_copy_verified") {
            EXPECT_EQ(scene.frozenBytes(), scene.newBytes);
            EXPECT_EQ(inspectExecutable(config.FROZEN_OP_PATH, std::nullopt, true).state, OpBinaryState::ready);
        }
        EXPECT_TRUE(scene.staged().empty());
    }
    const SwapRaceCounts seen = swapper.stop();

    std::string outcomes;
    for (const auto& [reason, count] : reasons) outcomes += reason + " x" + std::to_string(count) + "; ";
    SCOPED_TRACE("outcomes: " + outcomes + seen.describe());
    for (const auto& [reason, count] : reasons) {
        EXPECT_TRUE(reason == "installed_copy_verified" || reason == "source_changed" ||
                    reason == "source_signature_invalid")
            << reason;
    }
    EXPECT_EQ(seen.stagedReadOtherwise, 0) << "another user read a staged copy that was not yet inspected";
    EXPECT_NE(scene.frozenBytes(), secret);
}

// Clearing an ACL refused by the file system, from the start or only once the freeze holds its
// lock file (whose own ACL is the first one cleared then).
struct AclClearCase {
    const char* name;
    bool withPrevious;
    bool withDirectories;
    bool refusedOnceLocked;
    std::string reason;
    std::function<void(const FreezeScene&)> alsoExpect = [](const FreezeScene&) {};
};

void PrintTo(const AclClearCase& c, std::ostream* out) { *out << c.name; }

class AclThatCannotBeCleared : public Freezing, public ::testing::WithParamInterface<AclClearCase> {};

TEST_P(AclThatCannotBeCleared, StopsTheFreeze) {
    const AclClearCase& c = GetParam();
    FreezeScene scene(c.withPrevious, c.withDirectories);
    std::string reason;
    if (c.refusedOnceLocked) {
        ProcessResult freeze = runCaptured([&] {
            testing_hooks::afterSystemCall(SystemCall::flock, 1, [] {
                if (!refuseSystemCall(SYS_fremovexattr, EIO)) std::_Exit(120);
            });
            std::fputs(freezeOpBinary(scene.source).reason.c_str(), stdout);
            return 0;
        });
        ASSERT_EQ(freeze.exitCode, 0) << freeze.standardError;
        reason = freeze.standardOutput;
    } else {
        reason = runWhereAclsCannotBeCleared([&] { return freezeOpBinary(scene.source).reason; });
    }
    EXPECT_EQ(reason, c.reason);
    scene.expectFilesFor(reason);
    c.alsoExpect(scene);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AclThatCannotBeCleared,
    ::testing::Values(
        // The managed directories exist and the lock is held, so the staged copy's is the first
        // ACL cleared.
        AclClearCase{"the_staged_copys", true, true, true, "installed_acl_clear_failed"},
        // The lock file's own ACL is cleared before it is trusted to lock anything.
        AclClearCase{"the_lock_files", true, true, false, "installed_temp_create_failed"},
        // The first managed directory was made and stays; the second is never made.
        AclClearCase{"a_new_managed_directorys", false, false, false, "directory_acl_clear_failed",
                     [](const FreezeScene& scene) {
                         EXPECT_EQ(ownerOf(scene.tree.at("/usr/local/libexec")), 0u);
                         EXPECT_EQ(modeOf(scene.tree.at("/usr/local/libexec")), 0755u);
                         EXPECT_FALSE(pathExists(scene.tree.frozenDirectory()));
                     }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Freezing, AUsersSourceWithOnlyTheOwnersExecuteBitBecomesARootOwned0755Copy) {
    FreezeScene scene(false);
    install(SIGNED_OP, scene.source, 0700, OTHER_UID, OTHER_GID);
    FreezeResult result = freezeOpBinary(scene.source);
    ASSERT_EQ(result.reason, "installed_copy_verified");
    scene.expectFilesFor(result.reason);
    struct stat frozen {};
    ASSERT_EQ(lstat(config.FROZEN_OP_PATH.c_str(), &frozen), 0);
    EXPECT_EQ(frozen.st_uid, 0u);
    EXPECT_EQ(frozen.st_gid, 0u);
    EXPECT_EQ(frozen.st_mode & 07777, 0755u);
    EXPECT_EQ(frozen.st_nlink, 1u);
    // The source is copied, never changed.
    EXPECT_EQ(ownerOf(scene.source), OTHER_UID);
    EXPECT_EQ(modeOf(scene.source), 0700u);
}

// A freeze made to fail at chosen steps: system calls that fail with EIO at their nth call, and
// something done to the tree at the anchors file's nth open. The anchors file is opened once per
// signature check that gets as far as the signer's key: for the source through its one
// descriptor (1), for the staged copy (2) and for the promoted copy (3). Acting at those opens
// reaches the final check's branches exactly.
struct FailedStepCase {
    const char* name;
    bool withPrevious;
    std::function<void(FreezeScene&)> prepare;
    std::vector<std::pair<SystemCall, int>> failedCalls;
    int anchorsOpen;  // 0: nothing is done at an open
    std::function<void(FreezeScene&)> atAnchorsOpen;
    std::string reason;
    // Whether what stays is checked against the outcome table, and what else the case shows.
    bool filesAsTheOutcomeTableSays;
    std::function<void(const FreezeScene&)> alsoExpect;
};

void PrintTo(const FailedStepCase& c, std::ostream* out) { *out << c.name; }

void expectFailedStep(const FailedStepCase& c) {
    FreezeScene scene(c.withPrevious);
    if (c.prepare) c.prepare(scene);
    std::optional<ActOnOpen> act;
    if (c.anchorsOpen != 0) act.emplace(config.CODE_SIGNING_ANCHORS, c.anchorsOpen, [&] { c.atAnchorsOpen(scene); });
    for (const auto& [call, nth] : c.failedCalls) testing_hooks::failSystemCall(call, nth, EIO);
    FreezeResult result = freezeOpBinary(scene.source);
    testing_hooks::resetSystemCalls();
    EXPECT_EQ(result.reason, c.reason);
    if (c.filesAsTheOutcomeTableSays) scene.expectFilesFor(result.reason);
    if (c.alsoExpect) c.alsoExpect(scene);
}

void loosenFrozenDirectory(FreezeScene& scene) { setMode(scene.tree.frozenDirectory(), 0775); }

class FinalCheckFailing : public Freezing, public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FinalCheckFailing, PutsThePreviousCopyBack) { expectFailedStep(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FinalCheckFailing,
    ::testing::Values(
        FailedStepCase{"frozen_directory_loosened", true, {}, {}, 2, loosenFrozenDirectory,
                       "final_directory_unsafe_permissions", true, {}},
        FailedStepCase{"another_file_renamed_in", true,
                       [](FreezeScene& scene) { install(UNSIGNED_OP, scene.tree.frozenDirectory() + "/intruder"); },
                       {}, 3,
                       [](FreezeScene& scene) {
                           ASSERT_EQ(rename((scene.tree.frozenDirectory() + "/intruder").c_str(),
                                            config.FROZEN_OP_PATH.c_str()),
                                     0);
                       },
                       "final_changed", true, {}},
        // Without a previous copy, the new copy is removed.
        FailedStepCase{"parent_loosened_without_a_previous_copy", false, {}, {}, 2,
                       [](FreezeScene& scene) { setMode(scene.tree.at("/usr/local/libexec"), 0757); },
                       "final_directory_unsafe_permissions", true, {}}),
    [](const auto& row) { return std::string(row.param.name); });

class RestoreFailing : public Freezing, public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(RestoreFailing, SaysSoAndLosesNoCopy) { expectFailedStep(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreFailing,
    ::testing::Values(
        // Promotion fails (rename 1), the restore's removal of the backup copy works but its
        // directory fsync (after those of the staged copy, the backup and its directory) fails.
        FailedStepCase{"promotion_then_directory_sync", true, {}, {{SystemCall::rename, 1}, {SystemCall::fsync, 4}},
                       0, {}, "promote_failed_restore_failed", true,
                       [](const FreezeScene& scene) { EXPECT_EQ(scene.frozenBytes(), scene.previousBytes); }},
        // The directory fsync after promotion fails and the restore's rename fails: the new
        // copy stays in place and the previous one under its backup name.
        FailedStepCase{"directory_sync_then_rename_back", true, {}, {{SystemCall::fsync, 4}, {SystemCall::rename, 2}},
                       0, {}, "directory_sync_restore_failed", true,
                       [](const FreezeScene& scene) {
                           EXPECT_EQ(scene.frozenBytes(), scene.newBytes);
                           ASSERT_EQ(scene.backups().size(), 1u);
                       }},
        FailedStepCase{"final_check_then_rename_back", true, {}, {{SystemCall::rename, 2}}, 2, loosenFrozenDirectory,
                       "final_directory_unsafe_permissions_restore_failed", true, {}},
        // No previous copy: the restore removes the new copy, and that removal fails.
        FailedStepCase{"directory_sync_then_removal_without_a_previous_copy", false, {},
                       {{SystemCall::fsync, 2}, {SystemCall::unlink, 1}}, 0, {}, "directory_sync_restore_failed", false,
                       [](const FreezeScene& scene) {
                           EXPECT_EQ(scene.frozenBytes(), scene.newBytes);
                           EXPECT_TRUE(scene.staged().empty());
                       }}),
    [](const auto& row) { return std::string(row.param.name); });

// Freezes started together, each in a process of its own and all let go at one moment; the
// reason each one gave, in the order they were started. One that gives none within a generous
// wait is killed and counts as "no reason".
std::vector<std::string> freezesAtOnce(const std::string& source, int count) {
    int start[2];
    if (pipe2(start, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    struct Freeze {
        pid_t pid;
        int report;
        std::string reason;
    };
    std::vector<Freeze> freezes;
    for (int index = 0; index < count; ++index) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            break;
        }
        const pid_t pid = forkTiedChild();
        if (pid == 0) {
            close(start[1]);
            close(report[0]);
            // The start pipe ends for all at once, when the last writer's end is closed.
            char byte = 0;
            while (read(start[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const std::string reason = freezeOpBinary(source).reason;
            (void)!write(report[1], reason.data(), reason.size());
            _exit(0);
        }
        close(report[1]);
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            close(report[0]);
            break;
        }
        freezes.push_back({pid, report[0], ""});
    }
    close(start[0]);
    close(start[1]);

    const auto deadline = std::chrono::steady_clock::now() + GENEROUS_WAIT;
    std::vector<pollfd> open;
    for (const Freeze& freeze : freezes) open.push_back({freeze.report, POLLIN, 0});
    while (std::any_of(open.begin(), open.end(), [](const pollfd& p) { return p.fd >= 0; })) {
        const int timeout = millisecondsUntil(deadline);
        if (timeout == 0) break;
        if (poll(open.data(), open.size(), timeout) < 0 && errno != EINTR) break;
        for (std::size_t index = 0; index < open.size(); ++index) {
            if (open[index].fd < 0 || open[index].revents == 0) continue;
            if (!readAvailable(open[index].fd, freezes[index].reason)) open[index].fd = -1;
        }
    }
    std::vector<std::string> reasons;
    for (Freeze& freeze : freezes) {
        int status = 0;
        if (waitpid(freeze.pid, &status, WNOHANG) != freeze.pid) {
            kill(freeze.pid, SIGKILL);
            while (waitpid(freeze.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        close(freeze.report);
        reasons.push_back(freeze.reason.empty() ? "no reason" : freeze.reason);
    }
    return reasons;
}

// Two freezes at once run one after the other on the frozen directory's lock, so neither finds
// the other's staged copy as a leftover: both succeed, the frozen copy is the verified new one,
// and the one backup is the copy the first of the two froze.
TEST_F(Freezing, TwoFreezesAtOnceBothSucceedOneAfterTheOther) {
    FreezeScene scene(true);
    for (int pair = 0; pair < 20; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        EXPECT_EQ(freezesAtOnce(scene.source, 2),
                  (std::vector<std::string>{"installed_copy_verified", "installed_copy_verified"}));
        // Whole programs are compared as truths: their bytes would bury the message.
        EXPECT_TRUE(scene.frozenBytes() == scene.newBytes) << "the frozen copy is not the source's";
        EXPECT_EQ(inspectExecutable(config.FROZEN_OP_PATH, std::nullopt, true).state, OpBinaryState::ready);
        const std::vector<std::string> backups = scene.backups();
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_TRUE(readFile(scene.tree.frozenDirectory() + "/" + backups[0]) == scene.newBytes)
            << "the backup is not the copy the first freeze of the pair froze";
        EXPECT_EQ(namesIn(scene.tree.frozenDirectory()), (std::set<std::string>{"op", ".op.lock", backups[0]}));
    }
}

// Each kind of the freeze's temporary files has a name form of its own: while the previous copy
// is set aside, a staged name holds the new copy and nothing else, and the backup is written
// under a backup stage name with an upper-case UUID.
TEST_F(Freezing, WhileThePreviousCopyIsSetAsideEachNameFormHoldsItsOwnKindOfFile) {
    FreezeScene scene(true);
    std::map<std::string, std::string> stagedSeen, backupStagesSeen;
    // The first renameat is the backup stage file's, to the backup name.
    testing_hooks::beforeSystemCall(SystemCall::renameat, 1, [&] {
        for (const std::string& name : scene.staged()) stagedSeen[name] = readFile(scene.tree.frozenDirectory() + "/" + name);
        for (const std::string& name : scene.backupStages()) {
            backupStagesSeen[name] = readFile(scene.tree.frozenDirectory() + "/" + name);
        }
    });
    ASSERT_EQ(freezeOpBinary(scene.source).reason, "installed_copy_verified");
    ASSERT_EQ(stagedSeen.size(), 1u);
    EXPECT_TRUE(stagedSeen.begin()->second == scene.newBytes) << "a staged name held another file than the new copy";
    ASSERT_EQ(backupStagesSeen.size(), 1u);
    const std::regex backupStageName(
        R"(\.op\.previous-stage\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
    EXPECT_TRUE(std::regex_match(backupStagesSeen.begin()->first, backupStageName)) << backupStagesSeen.begin()->first;
    EXPECT_TRUE(backupStagesSeen.begin()->second == scene.previousBytes)
        << "the backup stage file held another file than the previous copy";
    scene.expectFilesFor("installed_copy_verified");
}

// What freezes killed halfway left, staged copies and backup stage files (root's regular files
// of exactly those forms), is removed under the lock before the next freeze stages its own copy.
// Names of another form, another user's file, a symbolic link and a directory stay.
TEST_F(Freezing, WhatKilledFreezesLeftIsRemovedBeforeTheNextOneStages) {
    FreezeScene scene(true);
    const std::string in = scene.tree.frozenDirectory() + "/";
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const std::set<std::string> leftovers = {".op.freeze.4321." + uuid, ".op.previous-stage." + uuid};
    for (const std::string& name : leftovers) writeFile(in + name, "half a copy", 0700);
    const std::string otherUsers = ".op.freeze.4322." + uuid;
    const std::string link = ".op.previous-stage.11111111-2222-4333-8444-555555555555";
    const std::string directory = ".op.freeze.4323." + uuid;
    const std::set<std::string> untouched = {
        ".op.freeze." + uuid,                                            // no process id
        ".op.freeze.4321.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",         // the other letter case
        ".op.previous-stage." + uuid + ".x",                             // something after
        otherUsers, link, directory,
    };
    for (const std::string& name : untouched) {
        if (name == link) {
            ASSERT_EQ(symlink(config.FROZEN_OP_PATH.c_str(), (in + name).c_str()), 0);
        } else if (name == directory) {
            makeDirectory(in + name, 0700);
        } else {
            writeFile(in + name, "keep", 0600);
        }
    }
    setOwner(in + otherUsers, OTHER_UID, OTHER_GID);

    std::set<std::string> whileStaged;
    {
        // The second open of the anchors file is the staged copy's signature check.
        ActOnOpen look(config.CODE_SIGNING_ANCHORS, 2, [&] { whileStaged = namesIn(scene.tree.frozenDirectory()); });
        ASSERT_EQ(freezeOpBinary(scene.source).reason, "installed_copy_verified");
        EXPECT_TRUE(look.acted());
    }
    for (const std::string& name : leftovers) EXPECT_EQ(whileStaged.count(name), 0u) << name << " was there at staging";
    std::set<std::string> expected = untouched;
    expected.insert("op");
    expected.insert(".op.lock");
    ASSERT_EQ(scene.backups().size(), 1u);
    expected.insert(scene.backups()[0]);
    EXPECT_EQ(namesIn(scene.tree.frozenDirectory()), expected);
    EXPECT_EQ(readFile(in + otherUsers), "keep");
}

// The freeze's lock file as a freeze finds it beside the frozen copy: made or taken over as
// root's own, mode 0600, one link, no ACL, so that no other user can open (and lock) it; a name
// that holds anything else ends the freeze before anything is staged, and before that object's
// owner or mode is changed (a second link would carry the change to another name).
struct LockFileCase {
    const char* name;
    std::function<void(const std::string& lock, const FreezeScene&)> place;
    std::string reason;
};

void PrintTo(const LockFileCase& c, std::ostream* out) { *out << c.name; }

class FreezeLockFile : public Freezing, public ::testing::WithParamInterface<LockFileCase> {};

TEST_P(FreezeLockFile, IsRootsAloneOrTheFreezeStops) {
    const LockFileCase& c = GetParam();
    FreezeScene scene(true);
    const std::string lock = scene.tree.frozenDirectory() + "/" + std::string(FREEZE_LOCK_NAME);
    if (c.place) c.place(lock, scene);
    struct stat before {};
    const bool found = lstat(lock.c_str(), &before) == 0;
    EXPECT_EQ(freezeOpBinary(scene.source).reason, c.reason);
    scene.expectFilesFor(c.reason);
    struct stat status {};
    if (c.reason != "installed_copy_verified") {
        // Refused as found: its owner, group and mode as they were.
        if (!found) return;
        ASSERT_EQ(lstat(lock.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, before.st_uid);
        EXPECT_EQ(status.st_gid, before.st_gid);
        EXPECT_EQ(status.st_mode, before.st_mode);
        return;
    }
    ASSERT_EQ(lstat(lock.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    UniqueFd opened(open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    EXPECT_EQ(extendedACLState(opened.get()), ExtendedACLState::none);
}

INSTANTIATE_TEST_SUITE_P(
    Found, FreezeLockFile,
    ::testing::Values(
        LockFileCase{"absent", {}, "installed_copy_verified"},
        LockFileCase{"a_users_file_open_to_all",
                     [](const std::string& lock, const FreezeScene&) {
                         writeFile(lock, "", 0666);
                         setOwner(lock, OTHER_UID, OTHER_GID);
                     },
                     "installed_copy_verified"},
        LockFileCase{"with_an_acl_for_a_user",
                     [](const std::string& lock, const FreezeScene&) {
                         writeFile(lock, "", 0600);
                         addUserAclEntry(lock, OTHER_UID);
                     },
                     "installed_copy_verified"},
        LockFileCase{"with_a_second_link",
                     [](const std::string& lock, const FreezeScene& scene) {
                         writeFile(lock, "", 0600);
                         ASSERT_EQ(link(lock.c_str(), scene.tree.at("/usr/local/libexec/second").c_str()), 0);
                     },
                     "installed_temp_create_failed"},
        LockFileCase{"a_second_link_of_a_users_file",
                     [](const std::string& lock, const FreezeScene& scene) {
                         const std::string other = scene.tree.at("/usr/local/libexec/users-file");
                         writeFile(other, "", 0644);
                         setOwner(other, OTHER_UID, OTHER_GID);
                         ASSERT_EQ(link(other.c_str(), lock.c_str()), 0);
                     },
                     "installed_temp_create_failed"},
        LockFileCase{"a_symbolic_link",
                     [](const std::string& lock, const FreezeScene& scene) {
                         writeFile(scene.tree.at("/usr/local/libexec/target"), "", 0644);
                         ASSERT_EQ(symlink(scene.tree.at("/usr/local/libexec/target").c_str(), lock.c_str()), 0);
                     },
                     "installed_temp_create_failed"},
        LockFileCase{"a_directory", [](const std::string& lock, const FreezeScene&) { makeDirectory(lock, 0700); },
                     "installed_temp_create_failed"},
        LockFileCase{"a_fifo",
                     [](const std::string& lock, const FreezeScene&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
                     "installed_temp_create_failed"}),
    [](const auto& row) { return std::string(row.param.name); });

// Every call of one kind that a freeze makes, failed in turn in a fresh tree: each outcome must
// leave what the outcome table says, and together they must reach the kind's reasons.
struct SweepCase {
    const char* name;
    SystemCall call;
    int error;
    bool withPrevious;
    std::vector<std::string> reasonsReached;
};

void PrintTo(const SweepCase& row, std::ostream* out) { *out << row.name; }

class FreezeSweep : public Freezing, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(FreezeSweep, EveryFailedCallLeavesWhatItsReasonAllows) {
    const SweepCase& sweep = GetParam();
    int calls = 0;
    {
        FreezeScene scene(sweep.withPrevious);
        testing_hooks::resetSystemCalls();
        ASSERT_EQ(freezeOpBinary(scene.source).reason, "installed_copy_verified");
        calls = testing_hooks::systemCallCount(sweep.call);
    }
    ASSERT_GT(calls, 0);
    std::set<std::string> reached;
    for (int nth = 1; nth <= calls; ++nth) {
        FreezeScene scene(sweep.withPrevious);
        testing_hooks::resetSystemCalls();
        testing_hooks::failSystemCall(sweep.call, nth, sweep.error);
        FreezeResult result = freezeOpBinary(scene.source);
        testing_hooks::resetSystemCalls();
        SCOPED_TRACE("call " + std::to_string(nth));
        EXPECT_EQ(result.ok, result.reason == "installed_copy_verified");
        scene.expectFilesFor(result.reason);
        reached.insert(result.reason);
    }
    for (const std::string& reason : sweep.reasonsReached) EXPECT_TRUE(reached.count(reason)) << reason;
}

const SweepCase SWEEPS[] = {
    {"open_over_a_previous_copy", SystemCall::open, EIO, true,
     {"source_signature_invalid", "directory_not_directory", "installed_temp_create_failed",
      "installed_not_regular", "installed_signature_invalid", "existing_frozen_open_failed", "directory_sync_failed", "final_directory_not_directory", "final_not_regular",
      "final_signature_invalid"}},
    {"fstat_over_a_previous_copy", SystemCall::fstat, EIO, true,
     {"source_signature_invalid", "installed_changed", "existing_frozen_changed", "final_changed",
      "final_directory_not_directory"}},
    {"lstat_over_a_previous_copy", SystemCall::lstat, EACCES, true,
     {"directory_missing", "installed_not_regular", "installed_changed",
      "existing_frozen_inspection_failed", "final_directory_missing", "final_not_regular", "final_changed"}},
    // The source's one open: a source that cannot be opened is not a valid one, and one whose
    // canonical path turned out to hold a link has changed.
    {"source_open_failing", SystemCall::openWithoutSymlinks, EIO, true, {"source_signature_invalid"}},
    {"source_open_meeting_a_link", SystemCall::openWithoutSymlinks, ELOOP, true, {"source_changed"}},
    {"lstat_without_a_previous_copy", SystemCall::lstat, EACCES, false, {"installed_changed", "final_changed"}},
    {"rename_over_a_previous_copy", SystemCall::rename, EIO, true, {"promote_failed"}},
    {"rename_without_a_previous_copy", SystemCall::rename, EIO, false, {"promote_failed"}},
    // The backup copy's own calls: its stage file, its rename to the backup name.
    {"openat_over_a_previous_copy", SystemCall::openat, EIO, true, {"previous_backup_failed"}},
    {"renameat_over_a_previous_copy", SystemCall::renameat, EIO, true, {"previous_backup_failed"}},
    // The frozen directory's lock, taken before anything is staged.
    {"flock_over_a_previous_copy", SystemCall::flock, EIO, true, {"installed_temp_create_failed"}},
    {"fsync_over_a_previous_copy", SystemCall::fsync, EIO, true,
     {"installed_sync_failed", "previous_backup_failed", "directory_sync_failed"}},
    {"fsync_without_a_previous_copy", SystemCall::fsync, EIO, false, {"installed_sync_failed", "directory_sync_failed"}},
    {"read_over_a_previous_copy", SystemCall::read, EIO, true, {"copy_failed", "previous_backup_failed"}},
    // The anchors file's reads: a signature check that cannot read it trusts no key.
    {"pread_over_a_previous_copy", SystemCall::pread, EIO, true,
     {"source_signature_invalid", "installed_signature_invalid", "final_signature_invalid"}},
    {"write_over_a_previous_copy", SystemCall::write, EIO, true, {"copy_failed", "previous_backup_failed"}},
    {"fchown_over_a_previous_copy", SystemCall::fchown, EPERM, true,
     {"installed_ownership_failed", "previous_backup_failed"}},
    {"fchmod_over_a_previous_copy", SystemCall::fchmod, EPERM, true, {"installed_mode_failed", "previous_backup_failed"}},
    {"mkdir_over_a_previous_copy", SystemCall::mkdir, EIO, true, {"directory_create_failed"}},
};

INSTANTIATE_TEST_SUITE_P(Table, FreezeSweep, ::testing::ValuesIn(SWEEPS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sentrel
