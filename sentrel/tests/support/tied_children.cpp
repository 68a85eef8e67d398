#include "sentrel/tests/support/tied_children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel::testing {
namespace {

// Set in the child only (after fork it has a copy of its own); 0 in a process that is no tied
// child.
pid_t tiedParent = 0;

std::string withError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The parent may have ended between fork and prctl: the child is then another's already, and
// the signal would never come.
bool tied() { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == tiedParent; }

// The stand-in's side: start, report "<pid> <tree>\n", wait for the word, abort.
[[noreturn]] void standIn(const std::function<StartedChild()>& start, int report, int word) {
    // An abort that leaves no core file behind, wherever the machine's core pattern points.
    (void)::prctl(PR_SET_DUMPABLE, 0);
    StartedChild started;
    try {
        started = start();
    } catch (...) {
        started.pid = -1;
    }
    const std::string line = std::to_string(started.pid) + " " + started.leftTree + "\n";
    if (!writeAll(line, report)) ::_exit(1);
    char byte = 0;
    while (::read(word, &byte, 1) < 0 && errno == EINTR) {
    }
    std::abort();
}

// A running (not merely unreaped) process.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace

pid_t forkTiedChild() {
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) tieToParent(parent);
    return child;
}

void tieToParent(pid_t parent) {
    tiedParent = parent;
    if (!tied()) ::_exit(PARENT_ALREADY_GONE);
}

bool tieAgain() { return tiedParent != 0 && tied(); }

AfterAbort childAfterItsParentAborts(const std::function<StartedChild()>& start, std::chrono::milliseconds limit) {
    int reportEnds[2];
    int wordEnds[2];
    if (::pipe2(reportEnds, O_CLOEXEC) != 0) return {withError("pipe"), false};
    UniqueFd reportRead(reportEnds[0]);
    UniqueFd reportWrite(reportEnds[1]);
    if (::pipe2(wordEnds, O_CLOEXEC) != 0) return {withError("pipe"), false};
    UniqueFd wordRead(wordEnds[0]);
    UniqueFd wordWrite(wordEnds[1]);
    const pid_t parent = forkTiedChild();
    if (parent < 0) return {withError("fork"), false};
    if (parent == 0) standIn(start, reportWrite.get(), wordRead.get());
    reportWrite.reset();
    wordRead.reset();

    std::string line;
    const auto giveUp = std::chrono::steady_clock::now() + GENEROUS_WAIT;
    while (line.find('\n') == std::string::npos) {
        pollfd entry{reportRead.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(giveUp));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || !readAvailable(reportRead.get(), line)) break;
    }
    pid_t child = -1;
    std::string tree;
    if (const std::size_t space = line.find(' '); space != std::string::npos && line.back() == '\n') {
        child = static_cast<pid_t>(std::atoi(line.substr(0, space).c_str()));
        tree = line.substr(space + 1, line.size() - space - 2);
    }
    AfterAbort outcome;
    // Opened while its parent still waits, so the descriptor is the child's and no later process
    // that takes its pid.
    UniqueFd watch(child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1);
    if (child <= 0) {
        outcome.problem = "the stand-in started no child (it reported \"" + line + "\")";
    } else if (!watch) {
        outcome.problem = withError("cannot watch process " + std::to_string(child));
    } else if (!running(child)) {
        outcome.problem = "the child " + std::to_string(child) + " had ended before the stand-in aborted";
    }
    (void)writeAll("x", wordWrite.get());
    int status = 0;
    while (::waitpid(parent, &status, 0) < 0 && errno == EINTR) {
    }
    if (outcome.problem.empty() && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)) {
        outcome.problem = "the stand-in ended otherwise than by its abort (status " + std::to_string(status) + ")";
    }
    if (watch) {
        pollfd exited{watch.get(), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int ready = 0;
        while ((ready = ::poll(&exited, 1, millisecondsUntil(deadline))) < 0 && errno == EINTR) {
        }
        outcome.ended = ready == 1;
        if (!outcome.ended) (void)::syscall(SYS_pidfd_send_signal, watch.get(), SIGKILL, nullptr, 0);
    }
    if (!tree.empty()) removeTree(tree);
    return outcome;
}

}  // namespace sentrel::testing
