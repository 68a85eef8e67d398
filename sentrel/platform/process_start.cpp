#include "sentrel/platform/process_start.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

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

}  // namespace

std::optional<int> startAndWait(const std::string& path, const std::vector<std::string>& arguments,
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
    if (WIFSIGNALED(status)) return SIGNAL_EXIT_BASE + WTERMSIG(status);
    return WEXITSTATUS(status);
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
