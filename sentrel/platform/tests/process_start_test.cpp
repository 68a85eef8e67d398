// Starting a helper in the foreground: its status as the exit code the broker passes on, and the
// order of output on a pipe. Starting a child bound to this process: exactly the program, its
// arguments, environment and streams, and no life of its own once its parent is gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sentrel/platform/process_exit.h"
#include "sentrel/platform/process_start.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/process.h"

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
    std::optional<pid_t> pid;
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
    run.pid = startChildBoundToThisProcess(path, const_cast<char* const*>(argv.data()),
                                           const_cast<char* const*>(envp.data()), writeEnd.get());
    writeEnd.reset();
    run.output = readAll(readEnd.get());
    if (run.pid) {
        EXPECT_EQ(::waitpid(*run.pid, &run.status, 0), *run.pid);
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
        {"standard error on the null device", "/usr/bin/readlink", {"readlink", "/proc/self/fd/2"}, {}, "/dev/null\n"},
        // 3 is the directory ls itself opens for the listing.
        {"no descriptor beyond the three streams", "/bin/ls", {"ls", "/proc/self/fd"}, {}, "0\n1\n2\n3\n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        BoundRun run = runBound(item.path, item.argv, item.envp);
        ASSERT_TRUE(run.pid.has_value());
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
                const bool exitedWithZero = run.pid && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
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
        EXPECT_FALSE(run.pid.has_value());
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

    ASSERT_TRUE(run.pid.has_value());
    EXPECT_NE(expected.find("SigBlk:"), std::string::npos) << expected;
    EXPECT_EQ(signalLines(run.output), expected);
    for (int signal = 1; signal < NSIG; ++signal) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&during, signal)) << "the parent's mask, signal " << signal;
    }
}

// A parent killed outright (kill -9, no chance to clean up) takes its bound child with it.
TEST(StartChildBoundToThisProcess, TheChildDiesWithItsParent) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reportRead(ends[0]);
    UniqueFd reportWrite(ends[1]);
    std::fflush(nullptr);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        reportRead.reset();
        UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd above(::fcntl(output.get(), F_DUPFD_CLOEXEC, 10));
        const char* argv[] = {"/bin/sleep", "60", nullptr};
        const char* envp[] = {nullptr};
        std::optional<pid_t> child = startChildBoundToThisProcess(
            "/bin/sleep", const_cast<char* const*>(argv), const_cast<char* const*>(envp), above.get());
        const pid_t reported = child.value_or(-1);
        (void)!::write(reportWrite.get(), &reported, sizeof reported);
        ::pause();
        ::_exit(0);
    }
    reportWrite.reset();
    pid_t child = -1;
    ASSERT_EQ(::read(reportRead.get(), &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0) << "the bound child did not start";
    UniqueFd watch = openProcessExitWatch(child);
    ASSERT_TRUE(watch.valid());
    pollfd running{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&running, 1, 0), 0) << "the child should be running while its parent lives";

    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    pollfd exited{watch.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&exited, 1, 1000), 1) << "the child outlived its parent by more than a second";
}

}  // namespace
}  // namespace sentrel::platform
