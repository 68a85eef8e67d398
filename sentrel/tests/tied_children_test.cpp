// Children that tests start end with the test, however it ends: here a stand-in for a test
// process starts a child through each of the support's starters and aborts, and the child must
// end with it. Two children forked without the tie, or whose tie a change of user cleared, show
// that the abort alone ends nothing.
#include "sentrel/tests/support/tied_children.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/terminal_session.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel::testing {
namespace {

// A child that waits for a signal, forked by starter, as another user when asked; returned once
// it is set up, so that the abort comes after any change of ids.
pid_t pausedChild(const std::function<pid_t()>& starter, bool asAnotherUser, bool tieAgainAfterwards) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = starter();
    if (child != 0) {
        ::close(ready[1]);
        char byte = 0;
        ssize_t got = 0;
        while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        return got == 1 ? child : -1;
    }
    ::close(ready[0]);
    if (asAnotherUser) {
        if (setgroups(0, nullptr) != 0 || setresgid(OTHER_GID, OTHER_GID, OTHER_GID) != 0 ||
            setresuid(OTHER_UID, OTHER_UID, OTHER_UID) != 0) {
            _exit(120);
        }
        if (tieAgainAfterwards && !tieAgain()) _exit(PARENT_ALREADY_GONE);
    }
    if (!writeAll("x", ready[1])) _exit(121);
    for (;;) pause();
}

const std::vector<std::string> SLEEPER = {"/bin/sleep", "600"};

ChildOptions sleeperOptions(bool asAnotherUser) {
    ChildOptions options{SLEEPER, {"PATH=/usr/bin:/bin"}, "/", {}};
    if (asAnotherUser) options.prepare = becomeUser(OTHER_UID, OTHER_GID);
    return options;
}

// The started program's pid once it runs the sleep (its set-up done); -1 when it never does.
pid_t onceSleeping(pid_t pid) {
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    return waitUntil([&] { return readFile(comm) == "sleep\n"; }) ? pid : -1;
}

struct StarterCase {
    const char* name;
    std::function<StartedChild()> start;
    bool endsWithTheTest;
};

void PrintTo(const StarterCase& c, std::ostream* out) { *out << c.name; }

// The stand-in aborts, so what the starters leave on the heap is never freed.
const std::vector<StarterCase> STARTERS = {
    {"forked_body", [] { return StartedChild{pausedChild(forkTiedChild, false, false), ""}; }, true},
    {"forked_body_as_another_user", [] { return StartedChild{pausedChild(forkTiedChild, true, true), ""}; }, true},
    {"program", [] { return StartedChild{onceSleeping((new ChildProcess(sleeperOptions(false)))->pid()), ""}; }, true},
    {"program_as_another_user", [] { return StartedChild{onceSleeping((new ChildProcess(sleeperOptions(true)))->pid()), ""}; }, true},
    {"program_at_a_terminal", [] { return StartedChild{onceSleeping((new TerminalSession(sleeperOptions(false)))->pid()), ""}; },
     true},
    {"untied_fork", [] { return StartedChild{pausedChild([] { return ::fork(); }, false, false), ""}; }, false},
    {"tie_cleared_by_a_change_of_user", [] { return StartedChild{pausedChild(forkTiedChild, true, false), ""}; },
     false},
};

class TiedChild : public ::testing::TestWithParam<StarterCase> {};

TEST_P(TiedChild, EndsWhenItsTestAbortsOrOutlivesItWithoutTheTie) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    const StarterCase& c = GetParam();
    // A child that must end does within the generous wait; one that must not is still there a
    // second after the abort, when nothing else would end it.
    const AfterAbort outcome =
        childAfterItsParentAborts(c.start, c.endsWithTheTest ? std::chrono::milliseconds(GENEROUS_WAIT)
                                                             : std::chrono::milliseconds(1000));
    ASSERT_EQ(outcome.problem, "");
    EXPECT_EQ(outcome.ended, c.endsWithTheTest);
}

INSTANTIATE_TEST_SUITE_P(Starters, TiedChild, ::testing::ValuesIn(STARTERS),
                         [](const ::testing::TestParamInfo<StarterCase>& each) { return std::string(each.param.name); });

// A parent that is gone before the tie takes hold leaves the child unbound: it ends at once.
TEST(TieToParent, EndsAChildWhoseParentIsAlreadyAnother) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tieToParent(::getppid() + 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == PARENT_ALREADY_GONE) << "status " << status;
}

// The whole group of a program goes with it when the test lets it go: a descendant the program
// started in the background as well.
TEST(ChildProcessGroup, EndsWithTheChildWhenTheTestLetsItGo) {
    UniqueFd descendant;
    {
        ChildProcess shell({{"/bin/sh", "-c", "/bin/sleep 600 & echo $!; wait"}, {"PATH=/usr/bin:/bin"}, "/", {}});
        const std::string line = shell.readLine();
        ASSERT_FALSE(line.empty()) << "the shell told no background process";
        // Opened while the shell, its parent, waits for it: the descriptor is the sleep's.
        descendant.reset(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(line), 0)));
        ASSERT_TRUE(descendant) << std::strerror(errno);
    }
    pollfd exited{descendant.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&exited, 1, static_cast<int>(std::chrono::milliseconds(GENEROUS_WAIT).count())), 1)
        << "the background sleep outlived its program";
}

}  // namespace
}  // namespace sentrel::testing
