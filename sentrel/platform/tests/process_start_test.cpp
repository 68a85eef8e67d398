// Starting a helper in the foreground: its status as the exit code the broker passes on, and the
// order of output on a pipe. Starting a child bound to this process: exactly the program, its
// arguments, environment and streams, and no life of its own once its parent is gone.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sentrel/platform/process_exit.h"
#include "sentrel/platform/process_start.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/environment_holders.h"
#include "sentrel/tests/support/namespace_refusal.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/process_memory.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel::platform {

// Beside ChildEnd's namespace, where GoogleTest looks for it.
void PrintTo(const ChildEnd& end, std::ostream* out) {
    *out << (end.cause == ChildEnd::Cause::signal ? "signal " : "exit ") << end.number;
}

namespace {

constexpr TerminalInterrupts IGNORED = TerminalInterrupts::ignoredWhileTheChildRuns;

// The exit code a caller passes on, 99 when the program did not start.
int passedOn(const std::optional<ChildEnd>& end) { return end ? exitCodePassingOn(*end) : 99; }

struct StatusCase {
    const char* name;
    const char* script;
    ChildEnd expected;
    int passedOn;
};

class StartAndWait : public ::testing::TestWithParam<StatusCase> {};

constexpr ChildEnd exited(int code) { return {ChildEnd::Cause::exited, code}; }
constexpr ChildEnd bySignal(int signal) { return {ChildEnd::Cause::signal, signal}; }

// A raw wait status is no exit code (exit 5 is 1,280 before decoding). A signal passes on as
// 128 + n, but stays apart from a program that exits with that code by itself.
TEST_P(StartAndWait, ReportsHowTheChildEnded) {
    std::optional<ChildEnd> end = startAndWait("/bin/sh", {"-c", GetParam().script}, IGNORED);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, GetParam().expected);
    EXPECT_EQ(exitCodePassingOn(*end), GetParam().passedOn);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StartAndWait,
    ::testing::Values(StatusCase{"success", "exit 0", exited(0), 0}, StatusCase{"usage", "exit 2", exited(2), 2},
                      StatusCase{"security", "exit 5", exited(5), 5},
                      StatusCase{"highest", "exit 255", exited(255), 255},
                      StatusCase{"exits_130_by_itself", "exit 130", exited(130), 130},
                      StatusCase{"exits_131_by_itself", "exit 131", exited(131), 131},
                      StatusCase{"terminated", "kill -TERM $$", bySignal(SIGTERM), 128 + 15},
                      StatusCase{"killed", "kill -KILL $$", bySignal(SIGKILL), 128 + 9},
                      StatusCase{"interrupted", "kill -INT $$", bySignal(SIGINT), 128 + 2},
                      StatusCase{"quit", "kill -QUIT $$", bySignal(SIGQUIT), 128 + 3}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(StartAndWait, AProgramThatCannotStartIsNoStatus) {
    EXPECT_FALSE(startAndWait("/nonexistent/program", {}, IGNORED).has_value());
    EXPECT_FALSE(startAndWait("/etc/passwd", {}, IGNORED).has_value()) << "not executable";
}

TEST(StartAndWait, PassesTheArgumentsExactly) {
    testing::ProcessResult result = testing::runCaptured([] {
        return passedOn(startAndWait("/usr/bin/printf", {"[%s]", "a b", "", "--"}, IGNORED));
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "[a b][][--]");
}

// On a pipe standard output is block-buffered: without the flush before the start, the child's
// line would come before the parent's earlier one.
TEST(StartAndWait, OutputPrintedBeforeTheStartComesFirstOnAPipe) {
    testing::ProcessResult result = testing::runCaptured([] {
        std::fputs("before\n", stdout);
        int status = passedOn(startAndWait("/bin/echo", {"child"}, IGNORED));
        std::fputs("after\n", stdout);
        return status;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "before\nchild\nafter\n");
}

// A Ctrl-C at the terminal reaches the whole foreground group. Meant for sudo's prompt, it must
// not end the waiting parent, whose exit code then reports the child's end; during any other
// step it ends the parent as well.
TEST(StartAndWait, AnInterruptOfTheGroupEndsTheParentOnlyWhenAskedTo) {
    for (const auto& [interrupts, parentSurvives] : {std::pair{IGNORED, true},
                                                    std::pair{TerminalInterrupts::endThisProcessToo, false}}) {
        SCOPED_TRACE(parentSurvives ? "ignored while the child runs" : "end this process too");
        testing::ProcessResult result = testing::runCaptured([interrupts = interrupts] {
            // A group of its own, so that the interrupt reaches this body and its child only.
            if (setpgid(0, 0) != 0) return 98;
            return passedOn(startAndWait("/bin/sh", {"-c", "kill -INT 0; sleep 1; exit 3"}, interrupts));
        });
        if (parentSurvives) {
            EXPECT_EQ(result.exitCode, 128 + 2) << "the shell is ended by the interrupt, its parent reports it";
        } else {
            EXPECT_EQ(result.terminatingSignal, SIGINT) << "exit " << result.exitCode;
        }
    }
}

// A child ended by an interrupt that reached it alone: the parent can end the same way.
TEST(EndBySignal, EndsTheProcessAsTheSignalWould) {
    for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
        testing::ProcessResult result = testing::runCaptured([signal]() -> int {
            // Even when this process was told to ignore it.
            ::signal(signal, SIG_IGN);
            std::fputs("printed first\n", stdout);
            endBySignal(signal);
        });
        EXPECT_EQ(result.terminatingSignal, signal);
        EXPECT_EQ(result.standardOutput, "printed first\n") << "buffered output is flushed first";
    }
}

// ---- A child bound to this process ----

// Everything a pipe carries until its writers are gone.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

struct BoundRun {
    std::optional<BoundChild> child;
    std::string output;
    int status = -1;
};

// Starts a bound child with standard output on a pipe, reads it to the end and reaps the child.
BoundRun runBound(const char* path, std::vector<const char*> argv, std::vector<const char*> envp) {
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    // Above 2, as the function requires.
    UniqueFd writeEnd(::fcntl(ends[1], F_DUPFD_CLOEXEC, 10));
    ::close(ends[1]);
    BoundRun run;
    run.child = startChildBoundToThisProcess(path, const_cast<char* const*>(argv.data()),
                                             const_cast<char* const*>(envp.data()), writeEnd.get());
    writeEnd.reset();
    run.output = readAll(readEnd.get());
    if (run.child) {
        EXPECT_EQ(::waitpid(run.child->pid, &run.status, 0), run.child->pid);
    }
    return run;
}

TEST(StartChildBoundToThisProcess, RunsExactlyTheProgramWithItsArgumentsEnvironmentAndStreams) {
    const struct {
        const char* name;
        const char* path;
        std::vector<const char*> argv;
        std::vector<const char*> envp;
        std::string output;
    } cases[] = {
        {"the arguments exactly", "/usr/bin/printf", {"printf", "[%s]", "a b", "", "--"}, {}, "[a b][][--]"},
        {"the environment exactly, nothing inherited", "/usr/bin/env", {"env"}, {"A=1", "TOKEN=secret"},
         "A=1\nTOKEN=secret\n"},
        {"standard input on the null device", "/usr/bin/readlink", {"readlink", "/proc/self/fd/0"}, {}, "/dev/null\n"},
        {"standard error on the null device", "/usr/bin/readlink", {"readlink", "/proc/self/fd/2"}, {}, "/dev/null\n"},
        // 3 is the directory ls itself opens for the listing.
        {"no descriptor beyond the three streams", "/bin/ls", {"ls", "/proc/self/fd"}, {}, "0\n1\n2\n3\n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        BoundRun run = runBound(item.path, item.argv, item.envp);
        ASSERT_TRUE(run.child.has_value());
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        EXPECT_EQ(run.output, item.output);
    }
}

// Each thread keeps a stack for the children it starts: threads starting at the same time must
// never hand one child another's program, arguments or output, nor let two run on one stack.
TEST(StartChildBoundToThisProcess, ThreadsStartingAtOnceEachRunTheirOwnChild) {
    constexpr int THREADS = 6;
    constexpr int STARTS_PER_THREAD = 40;
    std::vector<std::vector<std::string>> mismatches(THREADS);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
        threads.emplace_back([thread, &mismatches] {
            for (int start = 0; start < STARTS_PER_THREAD; ++start) {
                const std::string label = "thread " + std::to_string(thread) + " start " + std::to_string(start);
                BoundRun run = runBound("/usr/bin/printf", {"printf", "%s", label.c_str()}, {});
                const bool exitedWithZero = run.child && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
                if (!exitedWithZero || run.output != label) {
                    mismatches[thread].push_back(label + ": got \"" + run.output + "\", status " +
                                                 std::to_string(run.status));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int thread = 0; thread < THREADS; ++thread) {
        for (const std::string& mismatch : mismatches[thread]) ADD_FAILURE() << mismatch;
    }
}

TEST(StartChildBoundToThisProcess, AProgramThatCannotStartIsNoChildAndIsReaped) {
    for (const char* path : {"/nonexistent/program", "/etc/passwd"}) {
        SCOPED_TRACE(path);
        BoundRun run = runBound(path, {path}, {});
        EXPECT_FALSE(run.child.has_value());
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "the failed child must have been reaped";
        EXPECT_EQ(errno, ECHILD);
    }
}

// The lines of a process's status that say which signals it blocks and ignores.
std::string signalLines(const std::string& status) {
    std::string lines;
    std::size_t start = 0;
    while (start < status.size()) {
        std::size_t end = status.find('\n', start);
        if (end == std::string::npos) end = status.size();
        const std::string line = status.substr(start, end - start);
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) lines += line + "\n";
        start = end + 1;
    }
    return lines;
}

// Signals are blocked while the child starts, so that no handler of the parent's runs in it:
// the program still starts with the parent's own mask and ignored signals, and the parent gets
// its mask back.
TEST(StartChildBoundToThisProcess, TheProgramStartsWithTheParentsSignalMaskAndIgnoredSignals) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {}, handle {}, savedIgnored {}, savedHandled {};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &savedIgnored), 0);
    ASSERT_EQ(::sigaction(SIGHUP, &handle, &savedHandled), 0);
    sigset_t during;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &during);
    const std::string expected = signalLines(readAll(UniqueFd(::open("/proc/self/status", O_RDONLY)).get()));

    BoundRun run = runBound("/bin/cat", {"cat", "/proc/self/status"}, {});
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    ::sigaction(SIGUSR2, &savedIgnored, nullptr);
    ::sigaction(SIGHUP, &savedHandled, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    ASSERT_TRUE(run.child.has_value());
    EXPECT_NE(expected.find("SigBlk:"), std::string::npos) << expected;
    EXPECT_EQ(signalLines(run.output), expected);
    for (int signal = 1; signal < NSIG; ++signal) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&during, signal)) << "the parent's mask, signal " << signal;
    }
}

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// The pid, process group and session of a /proc/<pid>/stat line ("" where it is malformed).
std::string pidGroupAndSession(const std::string& stat) {
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return "";
    std::istringstream after(stat.substr(nameEnd + 1));
    std::string state, parent, group, session;
    after >> state >> parent >> group >> session;
    return stat.substr(0, stat.find(' ')) + " " + group + " " + session;
}

struct ConfinementCase {
    const char* name;
    bool asAnotherUser;
    bool namespacesRefused;
    ChildConfinement expected;
};

class Confinement : public ::testing::TestWithParam<ConfinementCase> {};

constexpr uid_t ANOTHER_USER = 54321;

// Runs body in a forked child, as another user and without new user namespaces where the case
// says so; its output and exit status.
testing::ProcessResult inCaseOf(const ConfinementCase& item, const std::function<int()>& body) {
    return testing::runCaptured([&]() -> int {
        if (item.asAnotherUser && (::setgroups(0, nullptr) != 0 ||
                                   ::setresgid(ANOTHER_USER, ANOTHER_USER, ANOTHER_USER) != 0 ||
                                   ::setresuid(ANOTHER_USER, ANOTHER_USER, ANOTHER_USER) != 0)) {
            std::printf("cannot become user %u (this test needs root)\n", ANOTHER_USER);
            return 90;
        }
        // As a program started as that user would be: a change of user makes a process
        // undumpable, its /proc entry root's, and its namespaces' maps unwritable.
        if (item.asAnotherUser && ::prctl(PR_SET_DUMPABLE, 1) != 0) return 90;
        if (item.namespacesRefused) {
            if (std::string problem = testing::refuseNewUserNamespaces(); !problem.empty()) {
                std::printf("%s\n", problem.c_str());
                return 91;
            }
        }
        return body();
    });
}

// In a PID namespace of its own the child is its first process; either way it keeps its user and
// group and leads a session and a process group of its own, which its parent can signal as one.
TEST_P(Confinement, TheChildKeepsItsIdsAndLeadsASessionOfItsOwn) {
    const ConfinementCase& item = GetParam();
    testing::ProcessResult result = inCaseOf(item, [&]() -> int {
        BoundRun run = runBound("/bin/sh", {"sh", "-c", "echo $$; id -u; id -g; exec cat /proc/self/stat"}, {});
        if (!run.child) return 92;
        const std::vector<std::string> lines = linesOf(run.output);
        if (lines.size() != 4) return 93;
        const std::string pid = std::to_string(run.child->pid);
        const bool ownNamespace = run.child->confinement == ChildConfinement::ownPidNamespace;
        std::printf("%s; pid %s; reports %s\n", ownNamespace ? "ownPidNamespace" : "ownSession", pid.c_str(),
                    run.output.c_str());
        if (run.child->confinement != item.expected) return 94;
        if (lines[0] != (ownNamespace ? "1" : pid)) return 95;
        if (lines[1] != std::to_string(::geteuid()) || lines[2] != std::to_string(::getegid())) return 96;
        if (pidGroupAndSession(lines[3]) != pid + " " + pid + " " + pid) return 97;
        return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 ? 0 : 98;
    });
    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError
                                  << "94: another confinement; 95: not the namespace's first process, or another "
                                     "pid; 96: other ids; 97: no session and group of its own";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Confinement,
    ::testing::Values(ConfinementCase{"root", false, false, ChildConfinement::ownPidNamespace},
                      ConfinementCase{"another_user", true, false, ChildConfinement::ownPidNamespace},
                      ConfinementCase{"root_refused_namespaces", false, true, ChildConfinement::ownSession},
                      ConfinementCase{"another_user_refused_namespaces", true, true, ChildConfinement::ownSession}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A parent that started a bound child, killed outright (kill -9, no chance to clean up) once
// ready says the child stands as it should: the child's pid and its confinement.
struct KilledParent {
    pid_t child = -1;
    bool ownPidNamespace = false;
};

KilledParent killTheParentOf(std::vector<const char*> argv, std::vector<const char*> envp,
                             const std::function<bool(pid_t child)>& ready) {
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reportRead(ends[0]);
    UniqueFd reportWrite(ends[1]);
    const pid_t parent = testing::forkTiedChild();
    EXPECT_GE(parent, 0);
    if (parent == 0) {
        reportRead.reset();
        UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd above(::fcntl(output.get(), F_DUPFD_CLOEXEC, 10));
        std::optional<BoundChild> child = startChildBoundToThisProcess(
            argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()), above.get());
        const pid_t report[2] = {child ? child->pid : -1,
                                 child && child->confinement == ChildConfinement::ownPidNamespace ? 1 : 0};
        (void)!::write(reportWrite.get(), report, sizeof report);
        ::pause();
        ::_exit(0);
    }
    reportWrite.reset();
    pid_t report[2] = {-1, 0};
    EXPECT_EQ(::read(reportRead.get(), report, sizeof report), static_cast<ssize_t>(sizeof report));
    const KilledParent killed{report[0], report[1] == 1};
    EXPECT_TRUE(killed.child > 0 && ready(killed.child)) << "the bound child did not start as it should";
    EXPECT_EQ(::kill(parent, SIGKILL), 0);
    EXPECT_EQ(::waitpid(parent, nullptr, 0), parent);
    return killed;
}

// A parent killed outright takes its bound child with it.
TEST(StartChildBoundToThisProcess, TheChildDiesWithItsParent) {
    UniqueFd watch;
    (void)killTheParentOf({"/bin/sleep", "60"}, {}, [&](pid_t child) {
        watch = openProcessExitWatch(child);
        pollfd running{watch.get(), POLLIN, 0};
        return watch.valid() && ::poll(&running, 1, 0) == 0;
    });
    ASSERT_TRUE(watch.valid());
    pollfd exited{watch.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&exited, 1, 1000), 1) << "the child outlived its parent by more than a second";
}

// ... and, in a PID namespace of its own, everything it started: what stayed in its group, what
// left for a session of its own, and what a double fork reparented away.
TEST(StartChildBoundToThisProcess, EverythingTheChildStartedDiesWithItsParent) {
    const std::string token = "TOKEN=" + testing::randomAlphanumeric(32);
    const std::string script = "sleep 3600 & setsid sleep 3600 & sh -c 'setsid sleep 3600 &'; exec sleep 3600";
    // Ready once four sleeps hold the token: the shell's own exec, and each of its three.
    auto ready = [&](pid_t) {
        return testing::waitUntil([&] {
            const std::vector<pid_t> holders = testing::environmentHolders(token);
            return holders.size() == 4 && std::all_of(holders.begin(), holders.end(), [](pid_t holder) {
                       return testing::commandLineOf(holder) == "sleep 3600";
                   });
        });
    };
    KilledParent killed =
        killTheParentOf({"/bin/sh", "-c", script.c_str()}, {token.c_str(), "PATH=/usr/bin:/bin"}, ready);
    ASSERT_TRUE(killed.ownPidNamespace) << "this kernel refuses the namespaces the guarantee rests on";
    const std::vector<pid_t> left = testing::endHoldersLeftAfterWaiting(token);
    EXPECT_TRUE(left.empty()) << "left running: " << testing::describeProcesses(left);
}

}  // namespace
}  // namespace sentrel::platform
