#include "sentrel/platform/process_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "sentrel/platform/unique_fd.h"

extern char** environ;

namespace sentrel::platform {
namespace {

// Ignores SIGINT and SIGQUIT for its lifetime and puts the previous handling back.
class TerminalSignalsIgnored {
public:
    TerminalSignalsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &savedInterrupt_);
        ::sigaction(SIGQUIT, &ignore, &savedQuit_);
    }
    ~TerminalSignalsIgnored() {
        ::sigaction(SIGINT, &savedInterrupt_, nullptr);
        ::sigaction(SIGQUIT, &savedQuit_, nullptr);
    }
    TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
    TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

private:
    struct sigaction savedInterrupt_ {};
    struct sigaction savedQuit_ {};
};

// The child's side of startChildBoundToThisProcess, between fork and exec: only calls that are
// safe after fork. A failure sends its errno up the report pipe (close-on-exec, so a successful
// exec closes it with nothing written) and ends the child.
[[noreturn]] void becomeBoundChild(const char* path, char* const* argv, char* const* envp, int standardOutput,
                                   pid_t parent, int report) {
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        error = errno;
    } else if (::getppid() != parent) {
        // The parent died before the signal was arranged, so it will never come: nobody is
        // left to read the report either.
        ::_exit(127);
    } else if (::dup2(standardOutput, STDOUT_FILENO) < 0) {
        error = errno;
    } else if (int null = ::open("/dev/null", O_WRONLY); null < 0) {
        error = errno;
    } else if (null != STDERR_FILENO && ::dup2(null, STDERR_FILENO) < 0) {
        error = errno;
    } else if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Close-on-exec rather than closed, so that the report pipe stays open until the exec.
        error = errno;
    } else {
        ::execve(path, argv, envp);
        error = errno;
    }
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

std::optional<pid_t> startChildBoundToThisProcess(const char* path, char* const* argv, char* const* envp,
                                                  int standardOutput) {
    int reportEnds[2];
    if (::pipe2(reportEnds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd reportRead(reportEnds[0]);
    UniqueFd reportWrite(reportEnds[1]);
    // Recorded before the fork: the child compares its parent with it once the parent-death
    // signal is in place, which closes the race with a parent that dies in between.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) becomeBoundChild(path, argv, envp, standardOutput, parent, reportWrite.get());
    reportWrite.reset();
    int error = 0;
    ssize_t reported = 0;
    do {
        reported = ::read(reportRead.get(), &error, sizeof error);
    } while (reported < 0 && errno == EINTR);
    if (reported == 0) return child;
    // A report that cannot be read says nothing about the exec: make sure no program runs on.
    if (reported != static_cast<ssize_t>(sizeof error)) (void)::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

int exitCodePassingOn(const ChildEnd& end) {
    return end.cause == ChildEnd::Cause::signal ? SIGNAL_EXIT_BASE + end.number : end.number;
}

std::optional<ChildEnd> startAndWait(const std::string& path, const std::vector<std::string>& arguments,
                                     TerminalInterrupts interrupts) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return std::nullopt;
    sigset_t defaulted;
    sigemptyset(&defaulted);
    sigaddset(&defaulted, SIGINT);
    sigaddset(&defaulted, SIGQUIT);
    bool prepared = posix_spawnattr_setsigdefault(&attributes, &defaulted) == 0 &&
                    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) == 0;

    std::fflush(nullptr);
    std::optional<TerminalSignalsIgnored> whileTheChildRuns;
    if (interrupts == TerminalInterrupts::ignoredWhileTheChildRuns) whileTheChildRuns.emplace();
    pid_t child = -1;
    // glibc reports a failed exec as posix_spawn's own error, so "could not start" is exact.
    bool started = prepared && ::posix_spawn(&child, path.c_str(), nullptr, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    if (!started) return std::nullopt;

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (WIFSIGNALED(status)) return ChildEnd{ChildEnd::Cause::signal, WTERMSIG(status)};
    return ChildEnd{ChildEnd::Cause::exited, WEXITSTATUS(status)};
}

void endBySignal(int signal) {
    std::fflush(nullptr);
    struct sigaction defaulted {};
    defaulted.sa_handler = SIG_DFL;
    sigemptyset(&defaulted.sa_mask);
    ::sigaction(signal, &defaulted, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // A signal whose default action does not end the process ends it here the same way a shell
    // would report it.
    ::_exit(SIGNAL_EXIT_BASE + signal);
}

}  // namespace sentrel::platform
