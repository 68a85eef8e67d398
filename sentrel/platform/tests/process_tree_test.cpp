// Ending a bound child with everything it started, in a PID namespace of its own and, where the
// kernel refuses that, in a session of its own with this process as a child subreaper: what it
// left when it ended, a request to end that the namespace's first process would not hear, and
// the caller's own other children, which are no part of a run.
#include "sentrel/platform/process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/platform/process_start.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/environment_holders.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/namespace_refusal.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/process_memory.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel::platform {
namespace {

using nlohmann::json;

using testing::UserNamespaces;

const char* nameOf(UserNamespaces namespaces) {
    return namespaces == UserNamespaces::allowed ? "namespaces" : "namespaces_refused";
}

// The stand-in op in a home of its own, started as the op runner starts it, with a token of its
// own in its environment (so that tests running at once never see each other's processes).
class StandInOp {
public:
    StandInOp() : token_(testing::randomAlphanumeric(32)) {
        testing::makeDirectory(home(), 0700);
        testing::makeDirectory(home() + "/stand-in-op", 0700);
    }

    [[nodiscard]] std::string home() const { return dir_ / "home"; }
    [[nodiscard]] const std::string& token() const { return token_; }

    // Waits until the run has recorded itself, which it does once its descendants stand.
    [[nodiscard]] bool awaitRecordedRun() const {
        return testing::waitUntil([&] { return testing::pathExists(home() + "/stand-in-op/runs.jsonl"); });
    }

    [[nodiscard]] std::optional<BoundChild> start(const json& instructions) const {
        testing::writeFile(home() + "/stand-in-op/x.json", instructions.dump(), 0644);
        const std::string path = testing::fixturePath("unsigned/fake-op");
        const std::string homeVariable = "HOME=" + home();
        const std::string tokenVariable = "OP_SERVICE_ACCOUNT_TOKEN=" + token_;
        const char* argv[] = {path.c_str(), "item", "get", "x", nullptr};
        const char* envp[] = {homeVariable.c_str(), tokenVariable.c_str(), "PATH=/usr/bin:/bin", nullptr};
        UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd above(::fcntl(output.get(), F_DUPFD_CLOEXEC, 10));
        return startChildBoundToThisProcess(path.c_str(), const_cast<char* const*>(argv),
                                            const_cast<char* const*>(envp), above.get());
    }

private:
    testing::TempDir dir_;
    std::string token_;
};

// Whether the child has ended, without reaping it (its pid and group ID stay taken).
bool endedUnreaped(pid_t child) {
    siginfo_t end{};
    while (::waitid(P_PID, static_cast<id_t>(child), &end, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;
    }
    return end.si_pid == child;
}

bool awaitEnd(pid_t child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!endedUnreaped(child)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int reap(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

ChildConfinement confinementWith(UserNamespaces namespaces) {
    return namespaces == UserNamespaces::allowed ? ChildConfinement::ownPidNamespace : ChildConfinement::ownSession;
}

struct LeftCase {
    UserNamespaces namespaces;
    const char* descendant;  // as the stand-in op's "descendants" name it
};

class WhatTheChildLeft : public ::testing::TestWithParam<LeftCase> {};

// A child that ends by itself leaves a descendant that holds the token: in its own PID namespace
// the kernel has ended it before the child's end is reported; in a session of its own the
// descendant is still there, and the end of the tree and of the run's orphans takes it.
TEST_P(WhatTheChildLeft, IsEndedWithTheRun) {
    const LeftCase& item = GetParam();
    StandInOp op;
    testing::ProcessResult result = testing::runAsSubreaper(item.namespaces, [&]() -> int {
        std::optional<BoundChild> child = op.start({{"descendants", {item.descendant}}, {"stdout", "done\n"}});
        if (!child) return 92;
        if (child->confinement != confinementWith(item.namespaces)) return 93;
        if (!awaitEnd(child->pid, testing::GENEROUS_WAIT)) return 94;
        const std::size_t leftAtTheEnd = testing::environmentHolders(op.token()).size();
        std::printf("holders when the child had ended: %zu\n", leftAtTheEnd);
        if (leftAtTheEnd != (item.namespaces == UserNamespaces::allowed ? 0u : 1u)) return 95;
        killChildTree(*child);
        const int status = reap(child->pid);
        endOrphansOfRun(*child);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 96;
    });
    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError
                                  << "93: another confinement; 95: not what each confinement leaves";
    const std::vector<pid_t> left = testing::endHoldersLeftAfterWaiting(op.token());
    EXPECT_TRUE(left.empty()) << "left running: " << testing::describeProcesses(left);
}

INSTANTIATE_TEST_SUITE_P(Cases, WhatTheChildLeft,
                         ::testing::Values(LeftCase{UserNamespaces::allowed, "child"},
                                           LeftCase{UserNamespaces::allowed, "setsid"},
                                           LeftCase{UserNamespaces::allowed, "double_fork"},
                                           LeftCase{UserNamespaces::refused, "child"},
                                           LeftCase{UserNamespaces::refused, "setsid"},
                                           LeftCase{UserNamespaces::refused, "double_fork"}),
                         [](const auto& instance) {
                             return std::string(nameOf(instance.param.namespaces)) + "_" + instance.param.descendant;
                         });

struct AskCase {
    const char* name;
    UserNamespaces namespaces;
    json termInstructions;  // how the stand-in op takes SIGTERM
    // How it ends within the grace second, or absent when it must still run then.
    std::optional<int> endsBySignal;
    std::optional<int> endsWithStatus;
};

class AskingTheTreeToEnd : public ::testing::TestWithParam<AskCase> {};

// SIGTERM reaches the child's whole group. A child without a handler ends at once, also as the
// first process of its PID namespace (which the kernel would spare SIGTERM: SIGKILL stands in);
// one with a handler runs it; one that ignores SIGTERM runs on, while the rest of its group goes.
TEST_P(AskingTheTreeToEnd, EndsTheChildAsSigtermWouldAndReachesItsGroup) {
    const AskCase& item = GetParam();
    StandInOp op;
    testing::ProcessResult result = testing::runAsSubreaper(item.namespaces, [&]() -> int {
        json instructions = item.termInstructions;
        instructions["descendants"] = {"child"};
        instructions["sleep_before"] = 60;
        std::optional<BoundChild> child = op.start(instructions);
        if (!child) return 92;
        if (!op.awaitRecordedRun()) return 93;
        askChildTreeToEnd(*child);
        // One that will end may take a while on a busy machine; one that ignores SIGTERM must
        // still run a second later.
        const bool endExpected = item.endsBySignal || item.endsWithStatus;
        const bool ended = awaitEnd(child->pid, endExpected ? testing::GENEROUS_WAIT : std::chrono::seconds(1));
        const std::size_t stillHolding = ended ? 0 : 1;
        const bool groupGone =
            testing::waitForHolderCount(op.token(), [&](std::size_t count) { return count == stillHolding; });
        killChildTree(*child);
        const int status = reap(child->pid);
        endOrphansOfRun(*child);
        std::printf("ended %d, status %#x\n", ended ? 1 : 0, static_cast<unsigned>(status));
        if (!groupGone) return 94;
        if (ended != endExpected) return 95;
        if (item.endsBySignal && !(WIFSIGNALED(status) && WTERMSIG(status) == *item.endsBySignal)) return 96;
        if (item.endsWithStatus && !(WIFEXITED(status) && WEXITSTATUS(status) == *item.endsWithStatus)) return 97;
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError
                                  << "94: the rest of the group did not end; 95: ended, or not, against "
                                     "expectation; 96, 97: ended another way";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AskingTheTreeToEnd,
    ::testing::Values(AskCase{"no_handler_in_a_namespace", UserNamespaces::allowed, json::object(), SIGKILL, {}},
                      AskCase{"no_handler_in_a_session", UserNamespaces::refused, json::object(), SIGTERM, {}},
                      AskCase{"handler_in_a_namespace", UserNamespaces::allowed, {{"exit_on_term", 7}}, {}, 7},
                      AskCase{"handler_in_a_session", UserNamespaces::refused, {{"exit_on_term", 7}}, {}, 7},
                      AskCase{"ignored_in_a_namespace", UserNamespaces::allowed, {{"ignore_term", true}}, {}, {}},
                      AskCase{"ignored_in_a_session", UserNamespaces::refused, {{"ignore_term", true}}, {}, {}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Only the run's orphans are ended: a child the caller had before the run is no part of it.
TEST(EndOrphansOfRun, LeavesTheCallersEarlierChildrenAlone) {
    StandInOp op;
    testing::ProcessResult result = testing::runAsSubreaper(UserNamespaces::refused, [&]() -> int {
        const pid_t earlier = testing::forkTiedChild();
        if (earlier == 0) {
            ::pause();
            ::_exit(0);
        }
        std::optional<BoundChild> child = op.start({{"descendants", {"setsid", "double_fork"}}});
        if (!child) return 92;
        if (!awaitEnd(child->pid, testing::GENEROUS_WAIT)) return 93;
        killChildTree(*child);
        (void)reap(child->pid);
        endOrphansOfRun(*child);
        const bool earlierRuns = !endedUnreaped(earlier);
        (void)::kill(earlier, SIGKILL);
        (void)reap(earlier);
        return earlierRuns ? 0 : 94;
    });
    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError
                                  << "94: the earlier child was ended too";
    const std::vector<pid_t> left = testing::endHoldersLeftAfterWaiting(op.token());
    EXPECT_TRUE(left.empty()) << "left running: " << testing::describeProcesses(left);
}

}  // namespace
}  // namespace sentrel::platform
