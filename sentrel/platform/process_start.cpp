#include "sentrel/platform/process_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>

#include "sentrel/platform/process_tree.h"
#include "sentrel/platform/secure_memory.h"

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

// What the bound child works from. It lives in the parent's memory, which the child shares
// until its exec while the parent waits.
struct BoundChildStart {
    const char* path;
    char* const* argv;
    char* const* envp;
    int standardOutput;
    // Recorded before the start: the child compares its parent with it once the parent-death
    // signal is in place, which closes the race with a parent that dies in between.
    pid_t parent;
    // The parent's signal mask, which the program starts with.
    sigset_t parentMask;
    // Whether the child is the first process of new user and PID namespaces, and, written
    // before the start (the child may not format), the lines of its ID maps.
    bool ownNamespaces;
    char userMap[32];
    char groupMap[32];
    // Set by the child when the program cannot run: the errno of the step that failed, and
    // whether that step was one of the namespaces' (which a start without them may pass).
    int error;
    bool namespaceRefused;
};

// The child's own stack: it must not run on the parent's, which the parent resumes on. Its calls
// before the exec are few and shallow.
constexpr std::size_t BOUND_CHILD_STACK_BYTES = 64 * 1024;

// One stack per thread, mapped at its first start and kept until the thread ends: mapping a
// fresh one and unmapping it after every start cost the daemon more CPU than the rest of its side
// of the start. The thread waits while its child runs on it, so no two children ever share one.
// What a child leaves on it is its own frames, and whatever a call of its saved there: the
// registers it started with hold the last bytes this thread copied, the environment's token
// among them. (The program is bound at start, so no call of the child's goes through the lazy
// binder, which would save every vector register there; a call that spills one still does.) It
// is wiped once the child is gone from it, so that no start leaves anything for the thread's
// life.
class BoundChildStack {
public:
    BoundChildStack() = default;
    ~BoundChildStack() {
        if (base_ != nullptr) ::munmap(base_, BOUND_CHILD_STACK_BYTES);
    }
    BoundChildStack(const BoundChildStack&) = delete;
    BoundChildStack& operator=(const BoundChildStack&) = delete;

    // Its top (stacks grow down); null when it cannot be mapped.
    [[nodiscard]] char* top() {
        if (base_ == nullptr) {
            void* mapped = ::mmap(nullptr, BOUND_CHILD_STACK_BYTES, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (mapped == MAP_FAILED) return nullptr;
            base_ = static_cast<char*>(mapped);
        }
        return base_ + BOUND_CHILD_STACK_BYTES;
    }

    void wipe() {
        if (base_ != nullptr) wipeMemory(base_, BOUND_CHILD_STACK_BYTES);
    }

private:
    char* base_ = nullptr;
};

thread_local BoundChildStack boundChildStack;

// The number the decimal digits from text on spell, up to end or the first other byte, which
// stop is left at; -1 when there is no digit. Plain code, for the child before its exec too.
pid_t decimalAt(const char* text, const char* end, const char*& stop) {
    pid_t number = -1;
    for (stop = text; stop < end && *stop >= '0' && *stop <= '9'; ++stop) {
        number = (number < 0 ? 0 : number * 10) + (*stop - '0');
    }
    return number;
}

// Writes text to a file of the child's own /proc entry; false with errno set when it cannot.
bool writeOwnProcFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    const ssize_t written = ::write(fd, text, length);
    const int writeError = errno;
    ::close(fd);
    errno = writeError;
    return written == static_cast<ssize_t>(length);
}

// The child's parent as its /proc entry names it, -1 when it cannot be read. In a PID namespace
// of its own getppid() reads 0, its parent lying outside; the entry, seen through a /proc of
// the parent's namespace, still names the parent, and a new one once the parent is gone.
pid_t parentSeenFromOutside() {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // "pid (name) state ppid ...": the name is at most 15 bytes, the fields after it are numbers,
    // so the last ')' of the first bytes closes the name.
    char line[256];
    const ssize_t count = ::read(fd, line, sizeof line);
    ::close(fd);
    ssize_t at = -1;
    for (ssize_t i = 0; i < count; ++i) {
        if (line[i] == ')') at = i;
    }
    if (at < 0 || at + 4 >= count) return -1;
    const char* stop = nullptr;
    return decimalAt(line + at + 4, line + count, stop);
}

// This process's pid as /proc names it ("/proc/self" links to it); -1 when /proc is not there.
pid_t pidAsProcNamesIt() {
    char target[32] = {};
    const ssize_t length = ::readlink("/proc/self", target, sizeof target - 1);
    if (length <= 0) return -1;
    const char* stop = nullptr;
    const pid_t pid = decimalAt(target, target + length, stop);
    return stop == target + length ? pid : -1;
}

// The child's side of startChildBoundToThisProcess, between the start and the exec. It shares
// the parent's memory (and its thread's errno), so only plain system-call wrappers: no lock, no
// allocation, nothing that leaves a trace the parent would trip over. A failure is left in
// start.error for the parent, which resumes only once the child has exec'd or ended.
int becomeBoundChild(void* argument) {
    BoundChildStart& start = *static_cast<BoundChildStart*>(argument);
    // All signals are blocked since the parent started this child. A handler of the parent's
    // would run here on this stack, in the parent's memory: back to the default action before
    // anything is unblocked. (The exec would reset them too, but only once it has succeeded.)
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        // Refused for the C library's own signals, which nothing sends to this child.
        if (::sigaction(signal, nullptr, &action) != 0) continue;
        if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        (void)::sigaction(signal, &action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &start.parentMask, nullptr);
    // A user namespace takes its maps from a process inside it that holds the IDs it maps, once;
    // an unprivileged one may map only its own, and its group only with setgroups refused.
    if (start.ownNamespaces && (!writeOwnProcFile("/proc/self/uid_map", start.userMap) ||
                                !writeOwnProcFile("/proc/self/setgroups", "deny") ||
                                !writeOwnProcFile("/proc/self/gid_map", start.groupMap))) {
        start.error = errno;
        start.namespaceRefused = true;
    } else if (::setsid() < 0) {
        // A session of its own: a group the parent signals as one, and no controlling terminal.
        start.error = errno;
    } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        start.error = errno;
    } else if ((start.ownNamespaces ? parentSeenFromOutside() : ::getppid()) != start.parent) {
        // The parent died before the signal was arranged, so it will never come: nobody is
        // left to read the report either.
        ::_exit(127);
    } else if (::dup2(start.standardOutput, STDOUT_FILENO) < 0) {
        start.error = errno;
    } else if (int null = ::open("/dev/null", O_RDWR); null < 0) {
        start.error = errno;
    } else if ((null != STDIN_FILENO && ::dup2(null, STDIN_FILENO) < 0) ||
               (null != STDERR_FILENO && ::dup2(null, STDERR_FILENO) < 0)) {
        start.error = errno;
    } else if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
        start.error = errno;
    } else {
        ::execve(start.path, start.argv, start.envp);
        start.error = errno;
    }
    // Never 0, which would read as a program that runs.
    if (start.error == 0) start.error = EINVAL;
    ::_exit(127);
}

// One start, with or without the namespaces; absent when the program does not run, with
// namespaceRefused telling whether the namespaces were what failed.
std::optional<pid_t> startBound(const char* path, char* const* argv, char* const* envp, int standardOutput,
                                bool ownNamespaces, bool& namespaceRefused) {
    // The child of new namespaces reads its parent through /proc, which names processes as the
    // namespace it was mounted in does; where that is not this process's own, the number differs
    // from getpid(), and where /proc is missing the maps cannot be written either.
    const pid_t parent = ownNamespaces ? pidAsProcNamesIt() : ::getpid();
    if (parent <= 0) {
        namespaceRefused = true;
        return std::nullopt;
    }
    BoundChildStart start{path, argv, envp, standardOutput, parent, {}, ownNamespaces, {}, {}, 0, false};
    std::snprintf(start.userMap, sizeof start.userMap, "%u %u 1", ::geteuid(), ::geteuid());
    std::snprintf(start.groupMap, sizeof start.groupMap, "%u %u 1", ::getegid(), ::getegid());
    char* const stackTop = boundChildStack.top();
    if (stackTop == nullptr) return std::nullopt;
    // No handler of this process's may run in the child: it starts with every signal blocked
    // and unblocks them (to this thread's own mask) only once it has reset the handlers. This
    // thread gets its mask back once the child has exec'd or ended.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &start.parentMask);
    // CLONE_VM: no copy of this process's page tables, and so no copy-on-write faults after;
    // CLONE_VFORK: this thread waits until the child has exec'd or ended.
    const int namespaces = ownNamespaces ? CLONE_NEWUSER | CLONE_NEWPID : 0;
    const pid_t child = ::clone(becomeBoundChild, stackTop, CLONE_VM | CLONE_VFORK | namespaces | SIGCHLD, &start);
    // The child has exec'd or ended: its stack is free again.
    boundChildStack.wipe();
    ::pthread_sigmask(SIG_SETMASK, &start.parentMask, nullptr);
    if (child < 0) {
        // Any refusal of the namespaces' clone (EPERM, ENOSPC, EUSERS, EINVAL) is worth the
        // start without them; so is one for want of memory or processes, which that start
        // reports again.
        namespaceRefused = ownNamespaces;
        return std::nullopt;
    }
    if (start.error == 0) return child;
    namespaceRefused = start.namespaceRefused;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<BoundChild> startChildBoundToThisProcess(const char* path, char* const* argv, char* const* envp,
                                                       int standardOutput) {
    bool namespaceRefused = false;
    if (std::optional<pid_t> child = startBound(path, argv, envp, standardOutput, true, namespaceRefused)) {
        return BoundChild{*child, ChildConfinement::ownPidNamespace, {}};
    }
    if (!namespaceRefused) return std::nullopt;
    std::vector<pid_t> earlierChildren = childrenOfThisProcess();
    std::optional<pid_t> child = startBound(path, argv, envp, standardOutput, false, namespaceRefused);
    if (!child) return std::nullopt;
    return BoundChild{*child, ChildConfinement::ownSession, std::move(earlierChildren)};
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
