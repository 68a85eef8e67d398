/*
 * Exercises the test hooks wrapped around system calls. Each kind keeps its own count,
 * failSystemCall makes only the Nth call of a kind fail with a chosen errno without reaching the
 * system, and beforeSystemCall and afterSystemCall run an action once around the Nth call. Hooks
 * and counts persist until resetSystemCalls, which TearDown runs so that one test's hooks never
 * reach the next.
 */
#include "sentrel/trust/system_calls.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

class SystemCallSeam : public ::testing::Test {
protected:
    void TearDown() override { testing_hooks::resetSystemCalls(); }
};

TEST_F(SystemCallSeam, FailsExactlyTheNthCallOfTheChosenKind) {
    TempDir tree;
    // syncDirectory makes one fsync per call here, as the final count of 3 shows, so only the
    // middle call fails.
    testing_hooks::failSystemCall(SystemCall::fsync, 2, EIO);
    EXPECT_TRUE(syncDirectory(tree.path()));
    errno = 0;
    EXPECT_FALSE(syncDirectory(tree.path()));
    EXPECT_TRUE(syncDirectory(tree.path()));
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::fsync), 3);
    // Other kinds are untouched.
    EXPECT_TRUE(removeFileIfPresent(tree / "absent"));
}

TEST_F(SystemCallSeam, AnInjectedFailureReachesTheSystemNot) {
    TempDir tree;
    writeFile(tree / "kept", "x");
    testing_hooks::failSystemCall(SystemCall::unlink, 1, EACCES);
    EXPECT_FALSE(removeFileIfPresent(tree / "kept"));
    // The file still holding its bytes shows the injected failure stopped the call before it
    // reached the system.
    EXPECT_EQ(readFile(tree / "kept"), "x");
    testing_hooks::resetSystemCalls();
    EXPECT_TRUE(removeFileIfPresent(tree / "kept"));
    // Reset also zeroes the counts, so the successful unlink is counted as the first.
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::unlink), 1);
}

TEST_F(SystemCallSeam, AnActionRunsOnceRightAfterTheNthCallAndKeepsItsErrno) {
    TempDir tree;
    writeFile(tree / "kept", "x");
    std::vector<int> seenAt;
    testing_hooks::afterSystemCall(SystemCall::unlink, 2, [&] {
        seenAt.push_back(testing_hooks::systemCallCount(SystemCall::unlink));
        // Clobbering errno inside the action checks that the hook leaves the call's own errno for
        // the caller.
        errno = 0;
        writeFile(tree / "made-by-the-action", "");
    });
    // This is unlink number 1: an absent file still counts as removed, and no action runs yet.
    EXPECT_TRUE(removeFileIfPresent(tree / "absent"));
    EXPECT_TRUE(seenAt.empty());
    errno = 0;
    EXPECT_EQ(sys::unlink((tree / "absent").c_str()), -1);
    EXPECT_EQ(errno, ENOENT) << "the call's own errno, not the action's";
    EXPECT_EQ(seenAt, std::vector<int>{2});
    EXPECT_EQ(readFile(tree / "made-by-the-action"), "");
    EXPECT_TRUE(removeFileIfPresent(tree / "kept"));
    EXPECT_EQ(seenAt, std::vector<int>{2}) << "the action runs once";
}

TEST_F(SystemCallSeam, AnActionRunsOnceRightBeforeTheNthCallWhichSeesWhatItChanged) {
    TempDir tree;
    std::vector<int> seenAt;
    testing_hooks::beforeSystemCall(SystemCall::unlink, 2, [&] {
        // Before the Nth call the count is still N-1, so this records 1.
        seenAt.push_back(testing_hooks::systemCallCount(SystemCall::unlink));
        writeFile(tree / "made-by-the-action", "");
    });
    EXPECT_EQ(sys::unlink((tree / "made-by-the-action").c_str()), -1);
    EXPECT_TRUE(seenAt.empty());
    // The second call removes what the action made just before it.
    EXPECT_EQ(sys::unlink((tree / "made-by-the-action").c_str()), 0);
    EXPECT_EQ(seenAt, std::vector<int>{1}) << "the action runs before the call is counted";
    EXPECT_EQ(sys::unlink((tree / "made-by-the-action").c_str()), -1);
    EXPECT_EQ(seenAt, std::vector<int>{1}) << "the action runs once";
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::unlink), 3);
}

}  // namespace
}  // namespace sentrel
