// A program started in the background with its output on pipes, for tests in which two
// processes must run at once (a server that says "ready", then a client) or in which the
// child must be prepared (a namespace, another user) between fork and exec. The child is tied to
// the test (tied_children.h) and leads a process group of its own, which the test kills whole
// when it kills the child; a child that set-up makes a session's leader leads that one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/process.h"

namespace sentrel::testing {

struct ChildOptions {
    std::vector<std::string> argv;         // argv[0] is the executable's path
    std::vector<std::string> environment;  // exactly these variables
    std::string workingDirectory;          // "" keeps the parent's
    // Runs in the child after fork and before exec; a non-empty result is printed on standard
    // error (after "child set-up failed: ") and the child exits with CHILD_SETUP_FAILED.
    std::function<std::string()> prepare;
};

inline constexpr int CHILD_SETUP_FAILED = 125;

// Milliseconds left until deadline, never negative: the timeout of the next poll.
[[nodiscard]] int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// One read from a stream that poll reported ready, appended to sink; false once the stream has
// ended (end of file, or an error other than EINTR), so the caller can let it go.
[[nodiscard]] bool readAvailable(int fd, std::string& sink);

// Pointers to the texts followed by a null pointer: an argument or environment vector for execve,
// valid while the texts live.
[[nodiscard]] std::vector<char*> execveVector(const std::vector<std::string>& texts);

// A prepare step that makes the child uid:gid (real, effective and saved ids) with no
// supplementary groups, for a child that must run as another user; the tie to the test, which
// the change of ids clears, is set again.
[[nodiscard]] std::function<std::string()> becomeUser(uid_t uid, gid_t gid);

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();  // kills (its whole group) and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The next line of standard output without its line feed; "" at end of output or when
    // nothing arrives within the timeout (the test then fails on what it expected).
    [[nodiscard]] std::string readLine(std::chrono::milliseconds timeout = GENEROUS_WAIT);

    // Reads both streams to their end and waits for the exit (killing the child and its group
    // after the timeout); the result holds everything not yet taken by readLine.
    ProcessResult finish(std::chrono::milliseconds timeout = 2 * GENEROUS_WAIT);

private:
    void killGroup() const;

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    std::string pending_;
    bool finished_ = false;
};

// Starts, then finishes, one program.
ProcessResult runChild(const ChildOptions& options);

}  // namespace sentrel::testing
