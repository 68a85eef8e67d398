/*
 * Starts a program in a forked child with standard output and error on pipes and standard input on
 * /dev/null, then lets the test read its output line by line or drain it and collect the exit
 * status. The constructor runs the optional prepare step, changes directory, makes the child lead
 * a process group and execs; any set-up failure is written to the error pipe and ends the child
 * with CHILD_SETUP_FAILED. readLine keeps unread bytes in pending_, and finish hands them to the
 * result, reads both pipes to their end and reaps the child, setting finished_ so the destructor
 * kills and reaps only a child not yet finished.
 */
#include "sentrel/tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sentrel/tests/support/tied_children.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// In the child, standard error is already the error pipe, so the test sees this text in
// standardError; the write's result is ignored because _exit follows.
void reportSetUpFailure(const std::string& line) { (void)writeAll(line, STDERR_FILENO); }

}  // namespace

// Example: 2.7 ms left gives 2; a deadline already past gives 0, so poll returns at once instead
// of blocking, as a negative timeout would make it wait forever.
int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool readAvailable(int fd, std::string& sink) {
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // False on end of file (n == 0) and on any error but EINTR; an interrupted read keeps the
    // stream so the caller polls again.
    return n < 0 && errno == EINTR;
}

std::vector<char*> execveVector(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    // execve takes non-const pointers, hence the cast; each pointer stays valid only while texts
    // lives unchanged.
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

std::function<std::string()> becomeUser(uid_t uid, gid_t gid) {
    return [uid, gid]() -> std::string {
        // Groups are dropped and the gid set while the process still has the rights to do so;
        // changing the uid first would take those rights away.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
            return "cannot become uid " + std::to_string(uid) + ": " + std::strerror(errno);
        }
        if (!tieAgain()) return "the test ended, or the child was not forked tied to it";
        return "";
    };
}

ChildProcess::ChildProcess(const ChildOptions& options) {
    int out[2];
    int errPipe[2];
    // O_CLOEXEC closes the original descriptors at exec, while the dup2 copies onto 1 and 2 in the
    // child stay open.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe");
    }
    // Built before fork so the child only reads them; they point into options' strings.
    std::vector<char*> arguments = execveVector(options.argv);
    std::vector<char*> variables = execveVector(options.environment);

    pid_ = forkTiedChild();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // If descriptor 0 was closed, open returns 0, which is then standard input already and
        // must not be closed.
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        if (devNull > STDIN_FILENO) close(devNull);
        if (options.prepare) {
            std::string problem = options.prepare();
            if (!problem.empty()) {
                reportSetUpFailure("child set-up failed: " + problem + "\n");
                _exit(CHILD_SETUP_FAILED);
            }
        }
        // Runs after prepare, so the directory is entered under whatever ids prepare set.
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            reportSetUpFailure("child set-up failed: chdir " + options.workingDirectory + "\n");
            _exit(CHILD_SETUP_FAILED);
        }
        // A group of its own (unless set-up made it a session's leader, which leads one
        // already), so that what it starts goes with it when the test kills it.
        if (getpgrp() != getpid() && setpgid(0, 0) != 0) {
            reportSetUpFailure(std::string("child set-up failed: setpgid: ") + std::strerror(errno) + "\n");
            _exit(CHILD_SETUP_FAILED);
        }
        // Only the three standard streams reach the program, whatever the test runner left open.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // execve returns only on failure, leaving errno for the report below.
        if (!arguments.empty() && arguments[0] != nullptr) execve(arguments[0], arguments.data(), variables.data());
        reportSetUpFailure("child set-up failed: exec " + (options.argv.empty() ? std::string() : options.argv[0]) +
                                      ": " + std::strerror(errno) + "\n");
        _exit(CHILD_SETUP_FAILED);
    }
    // The parent drops its write ends so that read sees end of file once the child, and whatever
    // inherited the pipes, has closed them.
    close(out[1]);
    close(errPipe[1]);
    stdoutFd_ = out[0];
    stderrFd_ = errPipe[0];
}

void ChildProcess::killGroup() const {
    // Until the child is reaped its pid, and so its group's id, cannot be taken by another.
    (void)kill(-pid_, SIGKILL);
    (void)kill(pid_, SIGKILL);
}

ChildProcess::~ChildProcess() {
    // A child already reaped by finish is left alone, as its pid may have been reused.
    if (!finished_ && pid_ > 0) {
        killGroup();
        int status = 0;
        // Retried on EINTR so the child is really reaped.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (stderrFd_ >= 0) close(stderrFd_);
}

// Whole lines already in pending_ are returned before any poll. Once output ends the descriptor is
// closed and "" follows; a last line without a line feed, such as "abc", stays in pending_ and
// reaches finish's standardOutput.
std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (stdoutFd_ < 0) return "";
        pollfd entry{stdoutFd_, POLLIN, 0};
        // The deadline is fixed on entry, so interrupted polls and partial reads never stretch the
        // total wait.
        int ready = poll(&entry, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return "";
        char buffer[4096];
        ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(stdoutFd_);
            stdoutFd_ = -1;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
    ProcessResult result;
    // Whatever readLine left unread comes first, and later reads append after it.
    result.standardOutput = std::move(pending_);
    pending_.clear();
    // A second call returns only leftover output, without waiting or filling in a status.
    if (finished_) return result;
    auto deadline = Clock::now() + timeout;
    bool killed = false;
    while (stdoutFd_ >= 0 || stderrFd_ >= 0) {
        pollfd entries[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
        int ready = poll(entries, 2, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // The first timeout kills the group and allows two more seconds for the pipes to end; a
        // second timeout stops reading, and waitpid follows.
        if (ready == 0) {
            if (killed) break;
            killGroup();
            killed = true;
            deadline = Clock::now() + std::chrono::seconds(2);
            continue;
        }
        int* fds[2] = {&stdoutFd_, &stderrFd_};
        std::string* sinks[2] = {&result.standardOutput, &result.standardError};
        for (int i = 0; i < 2; ++i) {
            if (*fds[i] < 0 || entries[i].revents == 0) continue;
            if (!readAvailable(*fds[i], *sinks[i])) {
                close(*fds[i]);
                *fds[i] = -1;
            }
        }
    }
    // Tells the test that the status comes from the kill, not from the program.
    if (killed) result.standardError += "\n(killed after the test's timeout)\n";
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finished_ = true;
    // Example: a child ended by SIGKILL gives exitCode -1 and terminatingSignal 9; a normal exit 3
    // gives 3 and 0.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.terminatingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

ProcessResult runChild(const ChildOptions& options) {
    // The destructor closes the descriptors after finish has reaped the child.
    ChildProcess child(options);
    return child.finish();
}

}  // namespace sentrel::testing
