/*
 * Checks the trust layer's file helpers. ensurePrivateDirectory makes or tightens a single
 * directory to mode 0700, and refuses symbolic links, other owners' directories, non-directories,
 * missing parents and directories carrying an extended ACL. The file also covers the ACL probe and
 * eraser, the whole-buffer read and write loops, the plain and the length-and-hash-checked
 * descriptor copies, directory sync, file removal and path splitting. testing_hooks counts system
 * calls and can make the nth call of a kind fail with a chosen errno. That is how the order of
 * steps inside a call is observed from outside. Each test works in a fresh TempDir.
 */
#include "sentrel/trust/file_protection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <thread>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

TEST(EnsurePrivateDirectory, MakesAMissingDirectoryWithExactlyTheModeDespiteTheUmask) {
    TempDir tree;
    mode_t old = umask(0077);
    EXPECT_TRUE(ensurePrivateDirectory(tree / "state"));
    // The umask is process-wide, so it is restored right after the call and before anything else
    // can create files.
    umask(old);
    EXPECT_EQ(modeOf(tree / "state"), 0700u);
}

TEST(EnsurePrivateDirectory, TightensALooserExistingDirectory) {
    TempDir tree;
    makeDirectory(tree / "state", 0755);
    EXPECT_TRUE(ensurePrivateDirectory(tree / "state"));
    EXPECT_EQ(modeOf(tree / "state"), 0700u);
}

TEST(EnsurePrivateDirectory, RefusesASymbolicLinkAndChangesNothing) {
    TempDir tree;
    makeDirectory(tree / "real", 0755);
    ASSERT_EQ(symlink((tree / "real").c_str(), (tree / "link").c_str()), 0);
    EXPECT_FALSE(ensurePrivateDirectory(tree / "link"));
    EXPECT_EQ(modeOf(tree / "real"), 0755u);
}

TEST(EnsurePrivateDirectory, RefusesAnotherOwnersDirectoryAndLeavesItsMode) {
    // Giving a directory to another uid needs root; without it the test fails with the NEEDS_ROOT
    // message instead of passing.
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    TempDir tree;
    makeDirectory(tree / "theirs", 0755);
    setOwner(tree / "theirs", OTHER_UID, OTHER_GID);
    EXPECT_FALSE(ensurePrivateDirectory(tree / "theirs"));
    EXPECT_EQ(modeOf(tree / "theirs"), 0755u);
}

TEST(EnsurePrivateDirectory, NeverMakesAMissingParent) {
    TempDir tree;
    EXPECT_FALSE(ensurePrivateDirectory(tree / "missing/child"));
    struct stat status {};
    // lstat failing on "missing" shows the parent was not created on the way.
    EXPECT_NE(lstat((tree / "missing").c_str(), &status), 0);
}

TEST(EnsurePrivateDirectory, RefusesAnExistingDirectoryWithAnAclAndKeepsTheAcl) {
    TempDir tree;
    makeDirectory(tree / "shared", 0700);
    addUserAclEntry(tree / "shared", OTHER_UID);
    EXPECT_FALSE(ensurePrivateDirectory(tree / "shared"));
    // Reopened because extendedACLState inspects a descriptor, not a path; the ACL must still be
    // there after the refusal.
    UniqueFd fd(open((tree / "shared").c_str(), OPEN_DIRECTORY_FLAGS));
    EXPECT_EQ(extendedACLState(fd.get()), ExtendedACLState::present);
}

// A default ACL on the parent is inherited by a directory made inside it, so the new child starts
// with an ACL that ensurePrivateDirectory has to clear.
TEST(EnsurePrivateDirectory, ClearsTheInheritedAclOfADirectoryItMakes) {
    TempDir tree;
    makeDirectory(tree / "parent", 0755);
    addDefaultAcl(tree / "parent", OTHER_UID);
    EXPECT_TRUE(ensurePrivateDirectory(tree / "parent/child"));
    UniqueFd fd(open((tree / "parent/child").c_str(), OPEN_DIRECTORY_FLAGS));
    EXPECT_EQ(extendedACLState(fd.get()), ExtendedACLState::none);
}

// Each step's failure, injected at the system call, stops the call there: what is on disk
// afterwards shows which steps ran before it (the mode is repaired before the directory is
// opened; a directory made stays).
TEST(EnsurePrivateDirectory, StopsAtTheFirstFailingStepAndKeepsWhatEarlierStepsDid) {
    // nth picks which call of that kind fails, counting from 1. directoryAfter says whether the
    // path exists once the call has returned.
    struct Case {
        const char* name;
        bool existing;
        SystemCall kind;
        int nth;
        bool directoryAfter;
    };
    // Reading the table: a failing first lstat or mkdir leaves nothing behind. Every later failure
    // leaves the directory in place, new or existing.
    const Case cases[] = {
        {"first lstat", false, SystemCall::lstat, 1, false},
        {"mkdir", false, SystemCall::mkdir, 1, false},
        {"open of a new directory", false, SystemCall::open, 1, true},
        {"open of an existing directory", true, SystemCall::open, 1, true},
        {"fstat", false, SystemCall::fstat, 1, true},
        {"second lstat", false, SystemCall::lstat, 2, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir tree;
        const std::string path = tree / "state";
        if (item.existing) makeDirectory(path, 0755);
        mode_t old = umask(0277);  // a new directory starts as 0500 until its mode is repaired
        testing_hooks::failSystemCall(item.kind, item.nth, EIO);
        bool made = ensurePrivateDirectory(path);
        // Reset before any assertion, so an injected failure cannot reach the next case or a later
        // test.
        testing_hooks::resetSystemCalls();
        umask(old);
        EXPECT_FALSE(made);
        struct stat status {};
        EXPECT_EQ(lstat(path.c_str(), &status) == 0, item.directoryAfter);
        // Every case except a failing first lstat got as far as the mode repair, so both the new
        // 0500 directory and the existing 0755 one must read 0700 even though the call failed.
        bool modeRepaired = item.kind != SystemCall::lstat || item.nth != 1;
        if (item.directoryAfter && modeRepaired) {
            EXPECT_EQ(status.st_mode & 07777, 0700u);
        }
    }
}

TEST(EnsurePrivateDirectory, LooksTwiceOpensOnceAndMakesOnlyWhatIsMissing) {
    TempDir tree;
    testing_hooks::resetSystemCalls();
    EXPECT_TRUE(ensurePrivateDirectory(tree / "state"));
    // Making a missing directory costs two lstats, one mkdir, one open and one fstat, and no more.
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::lstat), 2);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::mkdir), 1);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::open), 1);
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::fstat), 1);
    testing_hooks::resetSystemCalls();
    EXPECT_TRUE(ensurePrivateDirectory(tree / "state"));
    // The second call finds the directory already there, so mkdir is not called at all.
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::mkdir), 0);
    // Leaves the hooks clean so these counts do not carry into other tests.
    testing_hooks::resetSystemCalls();
}

TEST(EnsurePrivateDirectory, RefusesAFileInPlaceOfTheDirectory) {
    TempDir tree;
    writeFile(tree / "file", "x", 0700);
    EXPECT_FALSE(ensurePrivateDirectory(tree / "file"));
}

TEST(ExtendedACLState, TellsNonePresentAndUnreadable) {
    TempDir tree;
    writeFile(tree / "plain", "x");
    writeFile(tree / "shared", "x");
    addUserAclEntry(tree / "shared", OTHER_UID);
    makeDirectory(tree / "inheriting", 0755);
    addDefaultAcl(tree / "inheriting", OTHER_UID);

    UniqueFd plain(open((tree / "plain").c_str(), OPEN_TRUSTED_FILE_FLAGS));
    UniqueFd shared(open((tree / "shared").c_str(), OPEN_TRUSTED_FILE_FLAGS));
    UniqueFd inheriting(open((tree / "inheriting").c_str(), OPEN_DIRECTORY_FLAGS));
    // A path-only descriptor cannot have its attributes read.
    UniqueFd pathOnly(open((tree / "plain").c_str(), O_PATH | O_CLOEXEC));
    EXPECT_EQ(extendedACLState(plain.get()), ExtendedACLState::none);
    EXPECT_EQ(extendedACLState(shared.get()), ExtendedACLState::present);
    // A default ACL alone, with no extra access entry, already counts as present.
    EXPECT_EQ(extendedACLState(inheriting.get()), ExtendedACLState::present);
    EXPECT_EQ(extendedACLState(pathOnly.get()), ExtendedACLState::inspectionFailed);
    // An invalid descriptor is reported as inspectionFailed, never as none.
    EXPECT_EQ(extendedACLState(-1), ExtendedACLState::inspectionFailed);
}

TEST(ClearExtendedACL, RemovesAccessAndDefaultAclsAndAcceptsAbsentOnes) {
    TempDir tree;
    makeDirectory(tree / "dir", 0755);
    addUserAclEntry(tree / "dir", OTHER_UID);
    addDefaultAcl(tree / "dir", OTHER_UID);
    writeFile(tree / "plain", "x");
    UniqueFd dir(open((tree / "dir").c_str(), OPEN_DIRECTORY_FLAGS));
    UniqueFd plain(open((tree / "plain").c_str(), OPEN_TRUSTED_FILE_FLAGS));
    EXPECT_TRUE(clearExtendedACL(dir.get()));
    EXPECT_EQ(extendedACLState(dir.get()), ExtendedACLState::none);
    // A plain file with no extended ACL still succeeds: an absent ACL is not an error.
    EXPECT_TRUE(clearExtendedACL(plain.get()));
    EXPECT_EQ(extendedACLState(plain.get()), ExtendedACLState::none);
}

TEST(WriteAllAndReadAll, BoundariesAndPositionIndependence) {
    TempDir tree;
    UniqueFd fd(open((tree / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // An empty write succeeds without moving the file position, which stays at 0.
    EXPECT_TRUE(writeAll(std::string_view(), fd.get()));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(writeAll(std::string_view("0123456789"), fd.get()));

    std::array<std::uint8_t, 4> four{};
    // readAll reads at the given offset: offset 3 of "0123456789" gives the 4 bytes "3456".
    EXPECT_TRUE(readAll(four, fd.get(), 3));
    EXPECT_EQ(std::string(four.begin(), four.end()), "3456");
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 10);  // pread leaves the position alone
    // An empty buffer needs no bytes, so even an offset of 100, past the end, succeeds.
    EXPECT_TRUE(readAll(std::span<std::uint8_t>(), fd.get(), 100));
    // Offset 8 of the 10-byte file leaves only "89", 2 of the 4 bytes wanted.
    EXPECT_FALSE(readAll(four, fd.get(), 8));  // end of file before the buffer is full
    EXPECT_FALSE(writeAll(std::string_view("x"), -1));
}

TEST(CopyDescriptorData, CopiesFromTheCurrentPositionsAndAcceptsAnEmptySource) {
    TempDir tree;
    std::string big(200000, 'a');
    // A single odd byte far past the first read's reach makes a dropped or repeated block show in
    // the comparison.
    big[150000] = 'b';
    writeFile(tree / "source", big);
    writeFile(tree / "empty", "");
    UniqueFd source(open((tree / "source").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd empty(open((tree / "empty").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd destination(open((tree / "copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(lseek(source.get(), 10, SEEK_SET), 10);
    EXPECT_TRUE(copyDescriptorData(source.get(), destination.get()));
    EXPECT_TRUE(copyDescriptorData(empty.get(), destination.get()));
    // The copy starts at the source's position 10, so it holds 199990 bytes, with the 'b' at
    // 149990. The empty source adds nothing.
    EXPECT_EQ(readFile(tree / "copy"), big.substr(10));
    EXPECT_FALSE(copyDescriptorData(-1, destination.get()));
}

// Describes what a copy must yield: the byte count plus the SHA-256 of the bytes, computed with
// OpenSSL's one-shot SHA256.
ExpectedContent contentOf(std::string_view bytes) {
    ExpectedContent content;
    content.length = bytes.size();
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), content.sha256.data());
    return content;
}

// The copy of a checked source: it takes exactly the checked length, then reads once more, and
// refuses a source that yields fewer bytes, more, or others; the destination never gets a byte
// past the length, and a failed call is a failure, not a difference.
TEST(CopyDescriptorData, TakesExactlyTheExpectedBytesOrTellsTheyDiffer) {
    std::string checked(200000, 'a');
    checked[150000] = 'b';
    std::string otherBytes = checked;
    // Same length and differing only in the last byte, so only the hash can tell these bytes from
    // checked.
    otherBytes[199999] = 'c';
    const struct {
        const char* name;
        std::string source;
        off_t position;
        std::string expected;
        // A call of the copy that fails, 0 for none: the reads are 65,536 bytes at most.
        SystemCall failing;
        int failingNth;
        ExactCopy outcome;
        // What the destination holds afterwards. A copy found different is not undone, so this is
        // every byte written before the verdict.
        std::string copied;
    } cases[] = {
        {"exactly_the_checked_bytes", checked, 0, checked, SystemCall::read, 0, ExactCopy::copied, checked},
        {"from_the_current_position", "0123456789" + checked, 10, checked, SystemCall::read, 0, ExactCopy::copied,
         checked},
        {"nothing_expected_and_nothing_there", "", 0, "", SystemCall::read, 0, ExactCopy::copied, ""},
        {"grown_by_one_byte", checked + "!", 0, checked, SystemCall::read, 0, ExactCopy::different, checked},
        {"grown_by_a_mebibyte", checked + std::string(1 << 20, 'x'), 0, checked, SystemCall::read, 0,
         ExactCopy::different, checked},
        {"shrunk_by_one_byte", checked.substr(1), 0, checked, SystemCall::read, 0, ExactCopy::different,
         checked.substr(1)},
        {"emptied", "", 0, checked, SystemCall::read, 0, ExactCopy::different, ""},
        {"the_same_length_in_other_bytes", otherBytes, 0, checked, SystemCall::read, 0, ExactCopy::different,
         otherBytes},
        {"a_read_of_the_bytes_fails", checked, 0, checked, SystemCall::read, 2, ExactCopy::failed,
         checked.substr(0, 65536)},
        {"the_read_past_the_length_fails", checked, 0, checked, SystemCall::read, 5, ExactCopy::failed, checked},
        {"a_write_fails", checked, 0, checked, SystemCall::write, 1, ExactCopy::failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        writeFile(tree / "source", c.source);
        UniqueFd source(open((tree / "source").c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd destination(open((tree / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(source && destination);
        ASSERT_EQ(lseek(source.get(), c.position, SEEK_SET), c.position);
        // Reset here so that nth counts only calls made by this copy.
        testing_hooks::resetSystemCalls();
        if (c.failingNth != 0) testing_hooks::failSystemCall(c.failing, c.failingNth, EIO);
        const ExactCopy outcome = copyDescriptorData(source.get(), destination.get(), contentOf(c.expected));
        testing_hooks::resetSystemCalls();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(readFile(tree / "copy"), c.copied);
    }
    TempDir tree;
    UniqueFd destination(open((tree / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // A call that fails on the source is failed, never different.
    EXPECT_EQ(copyDescriptorData(-1, destination.get(), contentOf("")), ExactCopy::failed);
}

// A source that never ends, as a pipe whose writer stays: the copy stops at the length all the
// same, where a copy to end of file would wait for ever.
TEST(CopyDescriptorData, StopsAtTheExpectedLengthOfASourceThatNeverEnds) {
    int pair[2];
    // The writer stays open for the whole test, so a read past the data would block instead of
    // returning end of file.
    ASSERT_EQ(pipe2(pair, O_CLOEXEC), 0);
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    const std::string checked(1000, 'p');
    // 1004 bytes are far below a pipe's capacity, so this write returns without a reader.
    ASSERT_TRUE(writeAll(std::string_view(checked + "more"), writer.get()));
    TempDir tree;
    UniqueFd destination(open((tree / "copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(destination);
    // The 4 extra bytes waiting after the first 1000 make the copy different, yet the destination
    // holds only the 1000 checked bytes.
    EXPECT_EQ(copyDescriptorData(reader.get(), destination.get(), contentOf(checked)), ExactCopy::different);
    EXPECT_EQ(readFile(tree / "copy"), checked);
}

TEST(WriteAll, ASignalEveryMillisecondDoesNotEndTheLoop) {
    // A socket pair whose reader drains slowly keeps write() blocked and interruptible.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd writer(pair[0]);
    UniqueFd reader(pair[1]);
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);  // no SA_RESTART: every signal interrupts the blocked write
    struct sigaction previous {};
    sigaction(SIGALRM, &action, &previous);
    // Fires every 1000 microseconds, starting 1000 microseconds from now.
    itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);

    // 4 MiB, far more than the socket buffers hold, so writeAll blocks and gets interrupted many
    // times.
    std::string payload(4 << 20, 'z');
    std::size_t received = 0;
    std::thread drain([&] {
        std::array<char, 65536> buffer{};
        for (;;) {
            ssize_t n = read(reader.get(), buffer.data(), buffer.size());
            // received is touched only by the drain thread until join, so the final comparison
            // needs no lock.
            if (n > 0) received += static_cast<std::size_t>(n);
            if (n == 0) break;
        }
    });
    EXPECT_TRUE(writeAll(std::string_view(payload), writer.get()));
    itimerval off{};
    // The timer is stopped before the old handler comes back, because SIGALRM's default action
    // would end the whole test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    // Closing the writer gives the drain thread its end of file; without this, join would wait for
    // ever.
    writer.reset();
    drain.join();
    EXPECT_EQ(received, payload.size());
}

TEST(SyncDirectoryAndRemoveFileIfPresent, Outcomes) {
    TempDir tree;
    writeFile(tree / "f", "x");
    makeDirectory(tree / "d");
    ASSERT_EQ(symlink((tree / "d").c_str(), (tree / "link").c_str()), 0);
    EXPECT_TRUE(syncDirectory(tree.path()));
    // syncDirectory refuses a symbolic link to a directory, a regular file and a missing path
    // alike.
    EXPECT_FALSE(syncDirectory(tree / "link"));
    EXPECT_FALSE(syncDirectory(tree / "f"));
    EXPECT_FALSE(syncDirectory(tree / "absent"));

    EXPECT_TRUE(removeFileIfPresent(tree / "f"));
    // Removing an absent file counts as success, so a repeated removal is true; a directory is
    // refused.
    EXPECT_TRUE(removeFileIfPresent(tree / "f"));
    EXPECT_FALSE(removeFileIfPresent(tree / "d"));
}

}  // namespace
}  // namespace sentrel

namespace sentrel {
namespace {

TEST(SplitPath, DirectoryAndLastComponent) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    };
    // A trailing slash is dropped before splitting. "/op" keeps "/" as its directory, a bare name
    // gets an empty directory, and an empty path splits into two empty parts.
    const Case cases[] = {
        {"/usr/local/etc/sentrel/policy.json", "/usr/local/etc/sentrel", "policy.json"},
        {"/op", "/", "op"},
        {"/usr/local/libexec/sentrel/", "/usr/local/libexec", "sentrel"},
        {"op", "", "op"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        PathParts parts = splitPath(c.path);
        EXPECT_EQ(parts.directory, c.directory) << c.path;
        EXPECT_EQ(parts.name, c.name) << c.path;
    }
}

}  // namespace
}  // namespace sentrel
