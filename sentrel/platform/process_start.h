// Starting helper programs: in the foreground, waited for (sudo, systemctl), or as a child that
// cannot outlive this process, nor, where the kernel allows it, can anything it starts (the
// outside op tool, which holds the token in its environment).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sentrel::platform {

// How a child that was waited for ended: it exited with a code of its own, or a signal ended it.
// The two stay apart because a program may well exit with 130 by itself, which is no interrupt.
struct ChildEnd {
    enum class Cause { exited, signal };
    Cause cause = Cause::exited;
    // The exit code, or the number of the signal that ended the child.
    int number = 0;

    bool operator==(const ChildEnd&) const = default;
};

// Added to the signal number when a child's end is passed on as an exit code, as shells report
// it, so that a signal never reads as one of the broker's own exit codes (SIGINT is 2, SIGTRAP 5).
inline constexpr int SIGNAL_EXIT_BASE = 128;

// The exit code that passes a child's end on: its own exit code, or SIGNAL_EXIT_BASE plus the
// number of the signal that ended it.
[[nodiscard]] int exitCodePassingOn(const ChildEnd& end);

// What this process does with the terminal's interrupt and quit signals (SIGINT, SIGQUIT) while
// a child runs; the child always starts with their default handling.
enum class TerminalInterrupts {
    // Ignored here, as system(3) does: a Ctrl-C at the child's own prompt (sudo's) ends the
    // child, and this process still reports how it ended.
    ignoredWhileTheChildRuns,
    // Left as they are: a Ctrl-C at the terminal ends this process together with the child.
    endThisProcessToo,
};

// Starts the executable at path (no PATH search) with arguments after argv[0] = path, with the
// process's standard streams and environment, and waits for it to end. Buffered standard output
// is flushed first, so that what this process printed comes before the child's output. Absent
// when the program could not be started; otherwise how it ended.
[[nodiscard]] std::optional<ChildEnd> startAndWait(const std::string& path,
                                                   const std::vector<std::string>& arguments,
                                                   TerminalInterrupts interrupts);

// Ends this process by signal with its default action, as if the signal had reached it
// directly, so that whoever runs it sees it ended the same way as its child.
[[noreturn]] void endBySignal(int signal);

// How a bound child and everything it starts are kept to the child's life.
enum class ChildConfinement {
    // The child is the first process of a PID namespace of its own, inside a user namespace of
    // its own that maps this process's effective user and group alone, each to itself: the
    // child keeps its user and group IDs (supplementary groups show as the overflow group,
    // files of other users as the overflow user) and has no capability outside that namespace.
    // When the child ends, however it ends, the kernel kills every process left in the
    // namespace and waits for them before it reports the child's end, and no process can leave
    // a PID namespace, whatever session or group it moves to. As that namespace's first process
    // the child is spared by the kernel every signal it neither handles nor ignores, SIGKILL
    // excepted (process_tree.h allows for that).
    ownPidNamespace,
    // The kernel refused those namespaces (user namespaces disabled or restricted for
    // unprivileged users, a namespace limit reached): the child leads a session, and so a process
    // group, of its own. Descendants that stay in the group are reached through it; those that
    // leave it only as orphans, while this process is a child subreaper (process_tree.h), and
    // not at all once this process has ended.
    ownSession,
};

struct BoundChild {
    pid_t pid = -1;
    ChildConfinement confinement = ChildConfinement::ownSession;
    // The children this process already had when an ownSession child started, which are no
    // part of its run.
    std::vector<pid_t> earlierChildren;
};

// Starts the executable at path (no PATH search) with exactly argv and envp (both ending in a
// null pointer), standard output on standardOutput (a descriptor above 2), standard input and
// standard error on the null device and every other descriptor closed, confined as
// ChildConfinement says (in a PID namespace of its own where the kernel allows one), and
// returns it without waiting. The child is killed (SIGKILL) the moment this process ends,
// however it ends, a kill -9 included; a child whose parent was already gone before that was
// arranged never runs the program. The kernel ties the child to the thread that started it, so
// call this from the thread that lives as long as the process (the daemon has no other). Absent
// when the program could not be started (the error of a failed exec included); the child is
// then reaped. The child shares this process's memory until its exec, and this thread waits
// meanwhile, so that starting it copies nothing of this process (the token's pages included),
// however large. Each thread that starts a child keeps a 64 KiB stack for its children until it
// ends.
[[nodiscard]] std::optional<BoundChild> startChildBoundToThisProcess(const char* path, char* const* argv,
                                                                     char* const* envp, int standardOutput);

}  // namespace sentrel::platform
