// The token file's writer, encryptToFile: what a provision leaves on disk when it succeeds, and
// after each step that can fail, including the previous file it must put back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <set>
#include <vector>

#include "sentrel/platform/crypto.h"
#include "sentrel/platform/platform_error.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/directory_watch.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/sealed_store.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;
using testing_hooks::failSystemCall;

constexpr const char* OLD_TOKEN = "ops_previous-token";
constexpr const char* OLD_PASSWORD = "old password";
constexpr const char* NEW_TOKEN = "ops_new-token-\xc3\xbc";
constexpr const char* NEW_PASSWORD = "new password";

std::optional<SentrelStoreError> storeErrorOf(const std::function<void()>& body) {
    return raisedBy<SentrelStoreError>(body);
}

// Opens the bytes at path with a password, whatever its link count (a kept backup link makes the
// protected read refuse the file, and some outcomes leave one on purpose).
std::string openedAt(const std::string& path, const std::string& password) {
    std::string bytes = readFile(path);
    try {
        return std::string(
            decryptEnvelope(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                          bytes.size()),
                            password)
                .view());
    } catch (const std::exception& error) {
        return std::string("<does not open: ") + error.what() + ">";
    }
}

// A home with the configuration pointed at it and a small round count; system-call injections are
// cleared around every test.
class SealTest : public ::testing::Test {
protected:
    SealTest() : scoped_(configured(tree_)) {
        makeDirectory(config.HOME, 0755);
        testing_hooks::resetSystemCalls();
    }
    ~SealTest() override {
        testing_hooks::resetSystemCalls();
        testing_hooks::failSecureRandom(0);
    }

    static Configuration configured(const TempDir& tree) {
        Configuration c = configurationUnder(tree.path(), tree / "home");
        c.KDF_ROUNDS = 16;
        return c;
    }

    // A first provision, so that the directories exist and a previous file is in place; call
    // counts start afresh after it.
    struct stat provisionPrevious() {
        encryptToFile(OLD_TOKEN, OLD_PASSWORD);
        testing_hooks::resetSystemCalls();
        return statusOf(config.MASTER_ENC);
    }

    std::set<std::string> temporaryNames() {
        std::set<std::string> names = namesIn(config.SECRETS_DIR);
        names.erase("master.enc");
        return names;
    }

    TempDir tree_;
    ScopedConfiguration scoped_;
};

TEST_F(SealTest, AFirstProvisionLeavesOnlyAPrivateTokenFileThatOpens) {
    mode_t old = umask(0777);
    encryptToFile(NEW_TOKEN, NEW_PASSWORD);
    umask(old);

    EXPECT_EQ(namesIn(config.SECRETS_DIR), std::set<std::string>{"master.enc"});
    struct stat status = statusOf(config.MASTER_ENC);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_size, static_cast<off_t>(65 + std::string(NEW_TOKEN).size()));
    UniqueFd fd(open(config.MASTER_ENC.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    EXPECT_EQ(extendedACLState(fd.get()), ExtendedACLState::none);
    EXPECT_EQ(statusOf(config.STATE_DIR).st_mode & 07777, 0700u);
    EXPECT_EQ(statusOf(config.SECRETS_DIR).st_mode & 07777, 0700u);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::link), 0) << "no previous file, so no backup link";
    EXPECT_EQ(decryptFromFile(NEW_PASSWORD).view(), NEW_TOKEN);
}

TEST_F(SealTest, TheFileStartsWithMagicAndVersionAndEachWriteHasAFreshSaltAndNonce) {
    encryptToFile(NEW_TOKEN, NEW_PASSWORD);
    std::string first = readFile(config.MASTER_ENC);
    encryptToFile(NEW_TOKEN, NEW_PASSWORD);
    std::string second = readFile(config.MASTER_ENC);

    EXPECT_EQ(first.substr(0, 5), std::string("ZQVM\x01"));
    EXPECT_NE(first.substr(5, 32), second.substr(5, 32));
    EXPECT_NE(first.substr(37, 12), second.substr(37, 12));
}

TEST_F(SealTest, AnEmptyTokenIsSealedInto65Bytes) {
    encryptToFile("", NEW_PASSWORD);
    EXPECT_EQ(statusOf(config.MASTER_ENC).st_size, 65);
    EXPECT_TRUE(decryptFromFile(NEW_PASSWORD).empty());
}

// The previous file is only checked for protection: a forgotten old password does not block.
TEST_F(SealTest, ALaterProvisionReplacesTheFileWithoutOpeningThePreviousOne) {
    struct stat previous = provisionPrevious();

    encryptToFile(NEW_TOKEN, NEW_PASSWORD);

    EXPECT_EQ(namesIn(config.SECRETS_DIR), std::set<std::string>{"master.enc"});
    EXPECT_FALSE(sameFile(previous, statusOf(config.MASTER_ENC)));
    EXPECT_EQ(statusOf(config.MASTER_ENC).st_nlink, 1u);
    EXPECT_EQ(decryptFromFile(NEW_PASSWORD).view(), NEW_TOKEN);
    EXPECT_ANY_THROW((void)decryptFromFile(OLD_PASSWORD));
}

TEST_F(SealTest, APreviousFileThatDoesNotOpenIsStillReplaced) {
    makeDirectory(config.STATE_DIR, 0700);
    makeDirectory(config.SECRETS_DIR, 0700);
    writeFile(config.MASTER_ENC, std::string("ZQVM\x01") + std::string(40, 'x'), 0600);
    encryptToFile(NEW_TOKEN, NEW_PASSWORD);
    EXPECT_EQ(decryptFromFile(NEW_PASSWORD).view(), NEW_TOKEN);
}

TEST_F(SealTest, TheLargestTokenFillsExactlyTheSizeLimit) {
    encryptToFile(std::string(1048511, 'a'), NEW_PASSWORD);
    EXPECT_EQ(statusOf(config.MASTER_ENC).st_size, 1048576);
    EXPECT_EQ(decryptFromFile(NEW_PASSWORD).size(), 1048511u);
}

TEST_F(SealTest, OneByteMoreIsRefusedBeforeAnyDirectoryIsTouched) {
    EXPECT_EQ(storeErrorOf([] { encryptToFile(std::string(1048512, 'a'), NEW_PASSWORD); }),
              SentrelStoreError::stateDirectoryUnprotected);
    EXPECT_FALSE(pathExists(config.STATE_DIR));
}

// The salt is drawn first: when the generator fails, nothing else has happened.
TEST_F(SealTest, NoRandomSaltTouchesNothing) {
    testing_hooks::failSecureRandom(1);
    std::optional<SentrelStoreError> raised = storeErrorOf([] { encryptToFile(NEW_TOKEN, NEW_PASSWORD); });
    testing_hooks::failSecureRandom(0);
    EXPECT_EQ(raised, SentrelStoreError::randomnessUnavailable);
    EXPECT_FALSE(pathExists(config.STATE_DIR));
}

// The nonce is the cipher's second draw; its failure is the cipher's own error, passed through.
TEST_F(SealTest, ASealingFailureOfTheCipherPassesThroughAndTouchesNothing) {
    testing_hooks::failSecureRandom(2);
    std::optional<platform::CipherFailure> failure;
    try {
        encryptToFile(NEW_TOKEN, NEW_PASSWORD);
    } catch (const platform::CipherError& error) {
        failure = error.failure();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
    }
    testing_hooks::failSecureRandom(0);
    EXPECT_EQ(failure, platform::CipherFailure::operationFailed);
    EXPECT_FALSE(pathExists(config.STATE_DIR));
}

TEST_F(SealTest, AFailedKeyDerivationTouchesNothing) {
    config.KDF_ROUNDS = 0;
    EXPECT_EQ(storeErrorOf([] { encryptToFile(NEW_TOKEN, NEW_PASSWORD); }), SentrelStoreError::keyDerivationFailed);
    EXPECT_FALSE(pathExists(config.STATE_DIR));
}

TEST_F(SealTest, UnprotectedStateOrSecretsDirectoriesAreRefused) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    const std::vector<std::pair<const char*, std::function<void()>>> arrangements = {
        {"state directory is a symbolic link",
         [] {
             makeDirectory(config.HOME + "/elsewhere", 0700);
             ASSERT_EQ(symlink((config.HOME + "/elsewhere").c_str(), config.STATE_DIR.c_str()), 0);
         }},
        {"state directory of another user",
         [] {
             makeDirectory(config.STATE_DIR, 0700);
             setOwner(config.STATE_DIR, OTHER_UID, OTHER_GID);
         }},
        {"secrets directory with an ACL",
         [] {
             makeDirectory(config.STATE_DIR, 0700);
             makeDirectory(config.SECRETS_DIR, 0700);
             addUserAclEntry(config.SECRETS_DIR, OTHER_UID);
         }},
        {"secrets directory is a file", [] {
             makeDirectory(config.STATE_DIR, 0700);
             writeFile(config.SECRETS_DIR, "", 0600);
         }},
    };
    for (const auto& [what, arrange] : arrangements) {
        removeTree(config.STATE_DIR);
        removeTree(config.HOME + "/elsewhere");
        arrange();
        EXPECT_EQ(storeErrorOf([] { encryptToFile(NEW_TOKEN, NEW_PASSWORD); }),
                  SentrelStoreError::stateDirectoryUnprotected)
            << what;
        EXPECT_FALSE(pathExists(config.MASTER_ENC)) << what;
    }
}

struct ExistingStore {
    const char* name;
    std::function<void(const std::string& master)> spoil;
};

void PrintTo(const ExistingStore& arrangement, std::ostream* out) { *out << arrangement.name; }

class UnprotectedExistingStore : public SealTest, public ::testing::WithParamInterface<ExistingStore> {};

// Whatever lies at MASTER_ENC stays exactly as it was, and no temporary file is left.
TEST_P(UnprotectedExistingStore, IsRefusedAndLeftAsItWas) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    provisionPrevious();
    GetParam().spoil(config.MASTER_ENC);
    struct stat before = statusOf(config.MASTER_ENC);
    std::string contents = S_ISREG(before.st_mode) ? readFile(config.MASTER_ENC) : "";

    EXPECT_EQ(storeErrorOf([] { encryptToFile(NEW_TOKEN, NEW_PASSWORD); }),
              SentrelStoreError::existingStoreUnprotected);

    struct stat after = statusOf(config.MASTER_ENC);
    EXPECT_TRUE(sameFile(before, after));
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    EXPECT_EQ(before.st_nlink, after.st_nlink);
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(readFile(config.MASTER_ENC), contents);
    }
    std::set<std::string> left = temporaryNames();
    left.erase("elsewhere");
    EXPECT_TRUE(left.empty()) << *left.begin();
}

INSTANTIATE_TEST_SUITE_P(
    Arrangements, UnprotectedExistingStore,
    ::testing::Values(
        ExistingStore{"mode_0644", [](const std::string& master) { setMode(master, 0644); }},
        ExistingStore{"another_owner",
                      [](const std::string& master) { setOwner(master, OTHER_UID, OTHER_GID); }},
        ExistingStore{"symbolic_link",
                      [](const std::string& master) {
                          ASSERT_EQ(rename(master.c_str(), (config.SECRETS_DIR + "/elsewhere").c_str()), 0);
                          ASSERT_EQ(symlink((config.SECRETS_DIR + "/elsewhere").c_str(), master.c_str()), 0);
                      }},
        ExistingStore{"second_hard_link",
                      [](const std::string& master) {
                          ASSERT_EQ(link(master.c_str(), (config.SECRETS_DIR + "/elsewhere").c_str()), 0);
                      }},
        ExistingStore{"larger_than_the_limit",
                      [](const std::string& master) { writeFile(master, std::string(1048577, 'x'), 0600); }},
        ExistingStore{"37_bytes", [](const std::string& master) { writeFile(master, std::string(37, 'x'), 0600); }},
        ExistingStore{"a_directory",
                      [](const std::string& master) {
                          ASSERT_EQ(unlink(master.c_str()), 0);
                          makeDirectory(master, 0700);
                      }},
        // lstat of MASTER_ENC is the 7th: two in each private-directory check, two in the stage
        // read-back.
        ExistingStore{"lstat_fails_otherwise_than_missing",
                      [](const std::string&) { failSystemCall(SystemCall::lstat, 7, EACCES); }},
        // The read of the existing file is the second pread, after the stage read-back.
        ExistingStore{"read_of_the_existing_file_fails",
                      [](const std::string&) { failSystemCall(SystemCall::pread, 2, EIO); }}),
    [](const ::testing::TestParamInfo<ExistingStore>& param) { return std::string(param.param.name); });

// What a failure of one step must leave behind: the previous file untouched, the previous file's
// content put back (its backup copy renamed over the new file), the new file, or none.
enum class Master { previous, restored, sealedNow, absent };

struct Injection {
    SystemCall kind;
    int nth;
    int error;
};

struct WriterFailure {
    const char* name;
    bool previousFile;                  // a file from an earlier provision is in place
    std::vector<Injection> injections;  // counted from the start of the call under test
    std::optional<SentrelStoreError::Case> raised;  // none: the call succeeds
    Master master;
    bool backupLeft;  // a copy of the previous file is still there under a backup name
};

void PrintTo(const WriterFailure& failure, std::ostream* out) { *out << failure.name; }

class WriterFailures : public SealTest, public ::testing::WithParamInterface<WriterFailure> {};

// Calls of one sealing with the directories in place, in order. With a previous file:
//   open:   1-2 directory checks, 3 the secrets directory's lock, 4 stage, 5 stage read-back,
//           6 existing file, 7 sync after rename, 8 final read-back, 9 last sync (or the
//           restore's sync)
//   openat: 1 the backup copy's stage file;  write: 1 stage, 2 backup copy
//   fsync:  1 stage, 2 backup copy, 3 the directory once the copy is named, 4 after rename,
//           5 the restore's sync or the last one
//   pread:  1 stage read-back, 2 existing file, 3 final read-back
//   renameat: 1 the copy to its backup name;  rename: 1 promotion, 2 the restore's rename back
//   unlink: the backup's removal, then the stage's removal on the way out;  unlinkat: the
//           copy's removal when making it failed
// Without one: open 6 sync after rename; fsync 1 stage, 2 after rename, 3 the restore's sync;
// pread 1 stage, 2 final; unlink 1 the restore's removal of the new file.
TEST_P(WriterFailures, LeaveThePreviousStateOrSayWhyNot) {
    const WriterFailure& failure = GetParam();
    struct stat previous {};
    if (failure.previousFile) {
        previous = provisionPrevious();
    } else {
        makeDirectory(config.STATE_DIR, 0700);
        makeDirectory(config.SECRETS_DIR, 0700);
    }
    for (const Injection& injection : failure.injections) {
        failSystemCall(injection.kind, injection.nth, injection.error);
    }

    std::optional<SentrelStoreError> raised = storeErrorOf([] { encryptToFile(NEW_TOKEN, NEW_PASSWORD); });
    testing_hooks::resetSystemCalls();

    if (failure.raised) {
        EXPECT_EQ(raised, SentrelStoreError(*failure.raised));
    } else {
        EXPECT_EQ(raised, std::nullopt);
    }

    // Whatever the outcome, the file there opens under protection: one link, nothing shared.
    if (failure.master != Master::absent) {
        EXPECT_EQ(statusOf(config.MASTER_ENC).st_nlink, 1u);
        EXPECT_NO_THROW((void)readProtectedMasterFile());
    }
    switch (failure.master) {
        case Master::previous:
        case Master::restored: {
            struct stat now = statusOf(config.MASTER_ENC);
            EXPECT_EQ(sameFile(previous, now), failure.master == Master::previous)
                << "an untouched file stays the same inode; a restored one is its backup copy";
            EXPECT_EQ(openedAt(config.MASTER_ENC, OLD_PASSWORD), OLD_TOKEN);
            break;
        }
        case Master::sealedNow:
            EXPECT_EQ(openedAt(config.MASTER_ENC, NEW_PASSWORD), NEW_TOKEN);
            if (failure.previousFile) {
                EXPECT_FALSE(sameFile(previous, statusOf(config.MASTER_ENC)));
            }
            break;
        case Master::absent:
            EXPECT_FALSE(pathExists(config.MASTER_ENC));
            break;
    }

    std::set<std::string> left = temporaryNames();
    if (failure.backupLeft) {
        ASSERT_EQ(left.size(), 1u);
        const std::string name = *left.begin();
        EXPECT_TRUE(std::regex_match(
            name, std::regex(R"(\.master\.enc\.previous\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")))
            << name;
        EXPECT_EQ(openedAt(config.SECRETS_DIR + "/" + name, OLD_PASSWORD), OLD_TOKEN);
        EXPECT_FALSE(sameFile(previous, statusOf(config.SECRETS_DIR + "/" + name))) << "a copy, never a link";
    } else {
        EXPECT_TRUE(left.empty()) << "left behind: " << *left.begin();
    }
}

using C = SentrelStoreError::Case;

INSTANTIATE_TEST_SUITE_P(
    Steps, WriterFailures,
    ::testing::Values(
        // An exclusive create that fails on an existing name removes nothing (checked below too).
        WriterFailure{"stage_create", true, {{SystemCall::open, 4, EEXIST}}, C::stageCreateFailed, Master::previous, false},
        WriterFailure{"lock_open", true, {{SystemCall::open, 3, EMFILE}}, C::stateDirectoryUnprotected,
                      Master::previous, false},
        WriterFailure{"lock", true, {{SystemCall::flock, 1, ENOLCK}}, C::stateDirectoryUnprotected, Master::previous,
                      false},
        WriterFailure{"stage_fchmod", true, {{SystemCall::fchmod, 1, EPERM}}, C::stageWriteFailed, Master::previous, false},
        WriterFailure{"stage_write", true, {{SystemCall::write, 1, ENOSPC}}, C::stageWriteFailed, Master::previous, false},
        WriterFailure{"stage_fsync", true, {{SystemCall::fsync, 1, EIO}}, C::stageWriteFailed, Master::previous, false},
        WriterFailure{"stage_fstat", true, {{SystemCall::fstat, 3, EIO}}, C::roundTripFailed, Master::previous, false},
        WriterFailure{"stage_read_back", true, {{SystemCall::pread, 1, EIO}}, C::roundTripFailed, Master::previous, false},
        WriterFailure{"backup_create", true, {{SystemCall::openat, 1, EMFILE}}, C::backupFailed, Master::previous, false},
        WriterFailure{"backup_fchmod", true, {{SystemCall::fchmod, 2, EPERM}}, C::backupFailed, Master::previous, false},
        WriterFailure{"backup_write", true, {{SystemCall::write, 2, ENOSPC}}, C::backupFailed, Master::previous, false},
        WriterFailure{"backup_fsync", true, {{SystemCall::fsync, 2, EIO}}, C::backupFailed, Master::previous, false},
        WriterFailure{"backup_rename", true, {{SystemCall::renameat, 1, EIO}}, C::backupFailed, Master::previous, false},
        WriterFailure{"sync_after_backup", true, {{SystemCall::fsync, 3, EIO}}, C::backupFailed, Master::previous, false},
        WriterFailure{"sync_after_backup_and_its_removal", true,
                      {{SystemCall::fsync, 3, EIO}, {SystemCall::unlinkat, 1, EIO}}, C::backupFailed, Master::previous,
                      true},
        WriterFailure{"promotion", true, {{SystemCall::rename, 1, EXDEV}}, C::promoteFailed, Master::previous, false},
        WriterFailure{"promotion_and_backup_unlink", true,
                      {{SystemCall::rename, 1, EXDEV}, {SystemCall::unlink, 1, EIO}}, C::backupCleanupFailed,
                      Master::previous, true},
        WriterFailure{"promotion_and_backup_unlink_sync", true,
                      {{SystemCall::rename, 1, EXDEV}, {SystemCall::fsync, 4, EIO}}, C::backupCleanupFailed,
                      Master::previous, false},
        WriterFailure{"sync_after_rename", true, {{SystemCall::fsync, 4, EIO}}, C::directorySyncFailed,
                      Master::restored, false},
        WriterFailure{"final_read_back", true, {{SystemCall::pread, 3, EIO}}, C::finalValidationFailed,
                      Master::restored, false},
        WriterFailure{"final_open", true, {{SystemCall::open, 8, EMFILE}}, C::finalValidationFailed, Master::restored,
                      false},
        WriterFailure{"sync_after_rename_and_rename_back", true,
                      {{SystemCall::fsync, 4, EIO}, {SystemCall::rename, 2, EIO}}, C::restoreFailed,
                      Master::sealedNow, true},
        WriterFailure{"final_read_back_and_restore_sync", true,
                      {{SystemCall::pread, 3, EIO}, {SystemCall::fsync, 5, EIO}}, C::restoreFailed, Master::restored,
                      false},
        WriterFailure{"last_backup_unlink", true, {{SystemCall::unlink, 1, EIO}}, std::nullopt, Master::sealedNow, true},
        WriterFailure{"last_sync", true, {{SystemCall::fsync, 5, EIO}}, std::nullopt, Master::sealedNow, false},
        WriterFailure{"first_promotion", false, {{SystemCall::rename, 1, EXDEV}}, C::promoteFailed, Master::absent,
                      false},
        WriterFailure{"first_sync_after_rename", false, {{SystemCall::fsync, 2, EIO}}, C::directorySyncFailed,
                      Master::absent, false},
        WriterFailure{"first_final_read_back", false, {{SystemCall::pread, 2, EIO}}, C::finalValidationFailed,
                      Master::absent, false},
        WriterFailure{"first_final_read_back_and_unlink", false,
                      {{SystemCall::pread, 2, EIO}, {SystemCall::unlink, 1, EIO}}, C::restoreFailed, Master::sealedNow,
                      false},
        // The sync after the rename fails in its open (6th); the restore's sync is then the 2nd fsync.
        WriterFailure{"first_restore_sync", false, {{SystemCall::open, 6, EMFILE}, {SystemCall::fsync, 2, EIO}},
                      C::restoreFailed, Master::absent, false}),
    [](const ::testing::TestParamInfo<WriterFailure>& param) { return std::string(param.param.name); });

// The stage file and the backup exist only during the call; the watch sees them made. Both
// carry the same lower-case UUID, a new one for every call, behind fixed prefixes; the backup is
// written under a name of a form of its own (another UUID) before it takes its name, so a stage
// name never holds the previous file.
TEST_F(SealTest, TheStageFileAndTheBackupAreNamedWithOneFreshLowerCaseUuid) {
    const std::string uuid = R"(([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}))";
    const std::regex stageName(R"(\.master\.enc\.stage\.)" + uuid);
    const std::regex backupStageName(R"(\.master\.enc\.previous-stage\.)" + uuid);
    makeDirectory(config.STATE_DIR, 0700);
    makeDirectory(config.SECRETS_DIR, 0700);
    DirectoryWatch watch(config.SECRETS_DIR);

    encryptToFile(OLD_TOKEN, OLD_PASSWORD);
    std::vector<std::string> first = watch.madeNames();
    encryptToFile(NEW_TOKEN, NEW_PASSWORD);
    std::vector<std::string> second = watch.madeNames();

    // A first provision has no previous file, so no backup link: the stage file, then its rename.
    ASSERT_EQ(first.size(), 2u);
    std::smatch firstStage;
    EXPECT_TRUE(std::regex_match(first[0], firstStage, stageName)) << first[0];
    EXPECT_EQ(first[1], "master.enc");

    ASSERT_EQ(second.size(), 4u);
    std::smatch secondStage;
    std::smatch backupStage;
    ASSERT_TRUE(std::regex_match(second[0], secondStage, stageName)) << second[0];
    ASSERT_TRUE(std::regex_match(second[1], backupStage, backupStageName)) << second[1];
    EXPECT_NE(backupStage[1].str(), secondStage[1].str());
    EXPECT_EQ(second[2], ".master.enc.previous." + secondStage[1].str());
    EXPECT_EQ(second[3], "master.enc");
    EXPECT_NE(firstStage[1].str(), secondStage[1].str());
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::link), 0) << "the backup is never a second link";
    EXPECT_EQ(namesIn(config.SECRETS_DIR), std::set<std::string>{"master.enc"});
}

TEST_F(SealTest, AStageNameThatAlreadyExistsIsNotRemoved) {
    provisionPrevious();
    failSystemCall(SystemCall::open, 4, EEXIST);
    EXPECT_EQ(storeErrorOf([] { encryptToFile(NEW_TOKEN, NEW_PASSWORD); }), SentrelStoreError::stageCreateFailed);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::unlink), 0);
}

// What provisions killed halfway left (stage files of the new file and of a backup, a backup
// copy) and, from a writer that made its backup as a second link, a backup link that gives
// MASTER_ENC two links: the next provision removes them all before its own work, so the file it
// replaces passes its protection checks.
// Names of another form, another user's file and a symbolic link of the backup form stay.
TEST_F(SealTest, WhatKilledProvisionsLeftIsRemovedByTheNextOne) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    provisionPrevious();
    const std::string in = config.SECRETS_DIR + "/";
    writeFile(in + ".master.enc.stage.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "half a stage", 0600);
    writeFile(in + ".master.enc.previous-stage.66666666-2222-4333-8444-555555555555", "half a backup", 0600);
    writeFile(in + ".master.enc.previous.11111111-2222-4333-8444-555555555555", readFile(config.MASTER_ENC), 0600);
    ASSERT_EQ(link(config.MASTER_ENC.c_str(), (in + ".master.enc.previous.22222222-2222-4333-8444-555555555555").c_str()), 0);
    ASSERT_ANY_THROW((void)readProtectedMasterFile()) << "two links lock the file out";
    const std::set<std::string> untouched = {
        ".master.enc.stage.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",     // the other letter case
        ".master.enc.previous.33333333-2222-4333-8444-55555555555",  // a digit short
        ".master.enc.previous-stage.77777777-2222-4333-8444-555555555555.x",  // something after
        ".master.enc.previous.44444444-2222-4333-8444-555555555555",  // another user's
        ".master.enc.previous.55555555-2222-4333-8444-555555555555",  // a symbolic link
        "notes",
    };
    for (const std::string& name : untouched) {
        if (name.starts_with(".master.enc.previous.55")) {
            ASSERT_EQ(symlink(config.MASTER_ENC.c_str(), (in + name).c_str()), 0);
        } else {
            writeFile(in + name, "keep", 0600);
        }
    }
    setOwner(in + ".master.enc.previous.44444444-2222-4333-8444-555555555555", OTHER_UID, OTHER_GID);

    encryptToFile(NEW_TOKEN, NEW_PASSWORD);
    EXPECT_EQ(temporaryNames(), untouched);
    EXPECT_EQ(decryptFromFile(NEW_PASSWORD).view(), NEW_TOKEN);
}

TEST_F(SealTest, AFailedStageWriteClosesAndRemovesTheStageFile) {
    provisionPrevious();
    failSystemCall(SystemCall::write, 1, ENOSPC);
    EXPECT_EQ(storeErrorOf([] { encryptToFile(NEW_TOKEN, NEW_PASSWORD); }), SentrelStoreError::stageWriteFailed);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::unlink), 1);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::close), 1) << "the stage descriptor is closed";
}

}  // namespace
}  // namespace sentrel
