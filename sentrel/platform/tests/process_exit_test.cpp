// The exit watch on a started child: it wakes on the child's exit, leaves the reaping to the
// caller, and lets a wait run out on a child that is still running.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sentrel/platform/process_exit.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel::platform {
namespace {

// The child blocks in pause() until it is signalled, so nothing but the test decides when it ends.
pid_t startPausedChild() {
    pid_t pid = testing::forkTiedChild();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

TEST(ProcessExitWatch, WakesOnTheExitAndLeavesTheChildToBeReaped) {
    pid_t child = startPausedChild();
    ASSERT_GT(child, 0);
    UniqueFd watch = openProcessExitWatch(child);
    ASSERT_TRUE(watch.valid()) << "the kernel offers no process descriptor for a child";

    // Still running: the wait runs out and the child is not yet reapable.
    waitForProcessExit(watch, 20);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    // A bound far beyond the test's time-out: the wait can only return through the exit.
    waitForProcessExit(watch, 600000);
    EXPECT_EQ(waitpid(child, &status, WNOHANG), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace sentrel::platform
