// The pieces the careful replacements share: the names of their temporary files, the backup copy
// and the removal of what killed runs left.
#include "sentrel/trust/replacement_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// Both forms share one prefix, and the tests below tell them apart only by UUID case and by the
// third field, which asks for a process id between the prefix and the UUID.
constexpr TemporaryNameForm LOWER{".file.stage.", platform::UuidCase::lower};
constexpr TemporaryNameForm UPPER_WITH_PROCESS{".file.stage.", platform::UuidCase::upper, true};

// One row of the name table: the text to test, the form it is checked against, and whether it is
// expected to match.
struct NameCase {
    const char* name;
    std::string text;
    TemporaryNameForm form;
    bool matches;
};

// Lets a failing row be shown by its name instead of the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class NameForms : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameForms, MatchOnlyThePrefixAProcessIdWhereAskedAndAWholeUuidOfTheCase) {
    // The text is streamed on failure so the exact name that was misjudged shows up in the output.
    EXPECT_EQ(hasTemporaryNameForm(GetParam().text, GetParam().form), GetParam().matches) << GetParam().text;
}

// The lambda names each instantiation after its row, so every row name must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, NameForms,
    ::testing::Values(
        NameCase{"lower", ".file.stage.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", LOWER, true},
        NameCase{"upper_for_lower", ".file.stage.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", LOWER, false},
        NameCase{"digit_short", ".file.stage.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", LOWER, false},
        NameCase{"something_after", ".file.stage.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9~", LOWER, false},
        NameCase{"dash_moved", ".file.stage.0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0f9", LOWER, false},
        NameCase{"not_hex", ".file.stage.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", LOWER, false},
        NameCase{"other_prefix", ".file.previous.0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", LOWER, false},
        NameCase{"process_id", ".file.stage.4321.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", UPPER_WITH_PROCESS, true},
        NameCase{"no_process_id", ".file.stage.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", UPPER_WITH_PROCESS, false},
        NameCase{"empty_process_id", ".file.stage..0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", UPPER_WITH_PROCESS, false},
        NameCase{"process_id_not_digits", ".file.stage.43x1.0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", UPPER_WITH_PROCESS,
                 false}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return std::string(param.param.name); });

TEST(NameForms, ANewNameHasItsFormAndAFreshUuid) {
    for (const TemporaryNameForm& form : {LOWER, UPPER_WITH_PROCESS}) {
        // Each form is checked both for being recognised by its own matcher and for giving a
        // different name on a second call.
        const std::string first = newTemporaryName(form);
        EXPECT_TRUE(hasTemporaryNameForm(first, form)) << first;
        EXPECT_NE(newTemporaryName(form), first);
    }
    // The process id in a new name is this test process's own, followed by a dot before the UUID.
    EXPECT_TRUE(newTemporaryName(UPPER_WITH_PROCESS).starts_with(".file.stage." + std::to_string(getpid()) + "."));
}

class BackupCopy : public ::testing::Test {
protected:
    // Failures injected into system calls are cleared on entry and on exit so none can reach
    // another test.
    BackupCopy() : directory_(open(tree_.path().c_str(), OPEN_DIRECTORY_FLAGS)) { testing_hooks::resetSystemCalls(); }
    ~BackupCopy() override { testing_hooks::resetSystemCalls(); }

    TempDir tree_;
    UniqueFd directory_;
};

// The copy is a file of its own with the metadata asked for, complete before it takes its name.
TEST_F(BackupCopy, IsAWholeCopyOfItsOwnWithTheMetadataGiven) {
    // Root is needed because the copy is handed to another user and group.
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    writeFile(tree_ / "live", "previous bytes", 0644);
    UniqueFd live(open((tree_ / "live").c_str(), OPEN_TRUSTED_FILE_FLAGS));
    ASSERT_TRUE(makeBackupCopyFrom(directory_.get(), "stage", "backup", live.get(),
                                   BackupMetadata{FileOwner{OTHER_UID, OTHER_GID}, 0640}));
    // Only the backup and the live file remain, so the stage name was used and then renamed away.
    EXPECT_EQ(namesIn(tree_.path()), (std::set<std::string>{"backup", "live"}));
    struct stat backup = statusOf(tree_ / "backup");
    EXPECT_EQ(readFile(tree_ / "backup"), "previous bytes");
    EXPECT_EQ(backup.st_mode & 07777, 0640u);
    EXPECT_EQ(backup.st_uid, OTHER_UID);
    EXPECT_EQ(backup.st_gid, OTHER_GID);
    // A link count of one on both files shows the backup holds its own bytes and is not a hard
    // link to the live file.
    EXPECT_EQ(backup.st_nlink, 1u);
    EXPECT_EQ(statusOf(tree_ / "live").st_nlink, 1u);

    const std::string bytes = "from memory";
    ASSERT_TRUE(makeBackupCopy(directory_.get(), "stage", "second",
                               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                             bytes.size()),
                               BackupMetadata{std::nullopt, 0600}));
    EXPECT_EQ(readFile(tree_ / "second"), bytes);
    // With no owner given, the copy keeps the effective user that created it.
    EXPECT_EQ(statusOf(tree_ / "second").st_uid, geteuid());
    EXPECT_EQ(modeOf(tree_ / "second"), 0600u);
}

// Whatever step fails, nothing of the copy is left; a file already at the stage name is not
// the copy's and stays.
TEST_F(BackupCopy, AFailedStepLeavesNothingOfTheCopy) {
    const std::string bytes = "content";
    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Each entry fails the nth call of one kind with EIO; the second fsync is the one on the
    // directory, after the rename has already given the copy its name.
    const struct {
        const char* name;
        SystemCall call;
        int nth;
    } steps[] = {
        {"create", SystemCall::openat, 1}, {"write", SystemCall::write, 1},   {"mode", SystemCall::fchmod, 1},
        {"fsync", SystemCall::fsync, 1},   {"rename", SystemCall::renameat, 1}, {"directory_fsync", SystemCall::fsync, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        testing_hooks::resetSystemCalls();
        testing_hooks::failSystemCall(step.call, step.nth, EIO);
        EXPECT_FALSE(makeBackupCopy(directory_.get(), "stage", "backup", content, BackupMetadata{}));
        // Injected failures are cleared before the directory is checked, so the check sees what is
        // really there and the next step starts clean.
        testing_hooks::resetSystemCalls();
        // Even when the rename succeeded and only the directory fsync failed, no backup may
        // remain.
        EXPECT_TRUE(namesIn(tree_.path()).empty());
    }
    // A stranger's file at the stage name makes the copy fail without being removed or
    // overwritten.
    writeFile(tree_ / "stage", "someone else's", 0600);
    EXPECT_FALSE(makeBackupCopy(directory_.get(), "stage", "backup", content, BackupMetadata{}));
    EXPECT_EQ(namesIn(tree_.path()), std::set<std::string>{"stage"});
    EXPECT_EQ(readFile(tree_ / "stage"), "someone else's");
}

// What a killed run left: the owner's regular files of each form given go, whatever else stands
// in the directory stays.
TEST_F(BackupCopy, LeftoversOfEachFormGivenAreRemovedAndNothingElse) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    const TemporaryNameForm backupStages{".file.previous-stage.", platform::UuidCase::lower};
    const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // These two names carry one of the forms given below and belong to the effective user, so both
    // are expected to go.
    for (const std::string& name : {".file.stage." + uuid, ".file.previous-stage." + uuid}) {
        writeFile(tree_ / name, "half", 0600);
    }
    // Each of these names has a form that is given, but each is kept: the first belongs to another
    // user, the second is a symbolic link and the third is a directory.
    const std::string otherUsers = ".file.previous-stage.22222222-2222-4333-8444-555555555555";
    const std::string link = ".file.stage.33333333-2222-4333-8444-555555555555";
    const std::string directory = ".file.previous-stage.44444444-2222-4333-8444-555555555555";
    const std::set<std::string> untouched = {".file.previous." + uuid,  // a form not given
                                             otherUsers, link, directory};
    writeFile(tree_ / (".file.previous." + uuid), "keep", 0600);
    writeFile(tree_ / otherUsers, "keep", 0600);
    setOwner(tree_ / otherUsers, OTHER_UID, OTHER_GID);
    ASSERT_EQ(symlink("elsewhere", (tree_ / link).c_str()), 0);
    makeDirectory(tree_ / directory, 0700);

    // The effective user is passed as the owner, so only files it owns count as leftovers.
    removeLeftovers(directory_.get(), {LOWER, backupStages}, geteuid());
    EXPECT_EQ(namesIn(tree_.path()), untouched);
}

TEST_F(BackupCopy, TheLatestBackupIsTheOneKeptOrTheOneNamed) {
    const TemporaryNameForm backups{".file.previous.", platform::UuidCase::lower};
    const std::vector<std::string> names = {newTemporaryName(backups), newTemporaryName(backups),
                                            newTemporaryName(backups)};
    for (std::size_t index = 0; index < names.size(); ++index) {
        writeFile(tree_ / names[index], "copy", 0600);
        // The middle one was written last.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {index == 1 ? 3000 : 1000 + static_cast<time_t>(index), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (tree_ / names[index]).c_str(), times, 0), 0);
    }
    // With no name given, only the backup with the newest modification time survives.
    keepLatestBackup(directory_.get(), backups, geteuid(), std::nullopt);
    EXPECT_EQ(namesIn(tree_.path()), std::set<std::string>{names[1]});

    const std::string own = newTemporaryName(backups);
    writeFile(tree_ / own, "mine", 0600);
    // At ten seconds this backup is older than the survivor at 3000.
    const struct timespec earlier[2] = {{0, UTIME_OMIT}, {10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree_ / own).c_str(), earlier, 0), 0);
    // Naming it makes it the one kept despite its age, and the newer survivor is removed.
    keepLatestBackup(directory_.get(), backups, geteuid(), own);
    EXPECT_EQ(namesIn(tree_.path()), std::set<std::string>{own});
}

}  // namespace
}  // namespace sentrel
