/*
 * Runs a program under forkpty, with its standard output and error on separate pipes and,
 * optionally, standard input from a pipe. pump polls the terminal and both pipes and appends what
 * arrives to result_. waitForTerminal and waitUntilReadingTerminal call pump in short slices and
 * check between slices whether the program has been reaped. finish drains output, kills the
 * program after its timeout, reaps it and fills in the exit fields. The destructor kills and reaps
 * a program that finish never waited for.
 */
#include "sentrel/tests/support/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "sentrel/tests/support/tied_children.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 is how pump and the destructor tell a closed stream, and it stops a second
// close.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

TerminalSession::TerminalSession(const ChildOptions& options, std::optional<std::string> standardInput) {
    int out[2];
    int errPipe[2];
    int in[2] = {-1, -1};
    // The parent's ends are close-on-exec; the child's dup2 copies are not, so only those survive
    // execve.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (standardInput && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Built before fork so the child only reads them before execve.
    std::vector<char*> arguments = execveVector(options.argv);
    std::vector<char*> variables = execveVector(options.environment);

    // Taken before fork so tieToParent can compare it with the child's getppid.
    const pid_t parent = getpid();
    // Flushed so the child does not write a second copy of buffered output.
    std::fflush(nullptr);
    // In the child, forkpty leaves the terminal's secondary on descriptors 0 to 2; the dup2 calls
    // below replace 1 and 2, and 0 only when input was given.
    pid_ = forkpty(&terminalFd_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
        tieToParent(parent);
        // As at a login terminal, whatever the test runner inherited (a shell's background job
        // ignores interrupts): Ctrl-C interrupts.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        if (in[0] >= 0) dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // prepare runs after stderr points at the pipe, so its message reaches standardError.
        if (options.prepare) {
            std::string problem = options.prepare();
            if (!problem.empty()) {
                (void)writeAll("child set-up failed: " + problem + "\n", STDERR_FILENO);
                _exit(CHILD_SETUP_FAILED);
            }
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(CHILD_SETUP_FAILED);
        // Marks every descriptor from 3 up as close-on-exec instead of closing it, so prepare's
        // leftovers stay usable until execve.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (arguments[0] != nullptr) execve(arguments[0], arguments.data(), variables.data());
        (void)writeAll("child set-up failed: exec\n", STDERR_FILENO);
        _exit(CHILD_SETUP_FAILED);
    }
    // Keeps the primary out of programs that the test starts later.
    fcntl(terminalFd_, F_SETFD, FD_CLOEXEC);
    // Held open here so that the terminal never reads as hung up while the program has no
    // descriptor of it open (between closing its standard streams and opening /dev/tty).
    const char* secondary = ptsname(terminalFd_);
    // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal.
    if (secondary != nullptr) secondaryFd_ = open(secondary, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat secondaryStatus {};
    // Stays 0 when the open fails; readingTerminal then matches only /dev/tty.
    if (secondaryFd_ >= 0 && fstat(secondaryFd_, &secondaryStatus) == 0) terminalDevice_ = secondaryStatus.st_rdev;
    // Once the parent's write ends are closed, the reads end when the program and its descendants
    // close theirs.
    close(out[1]);
    close(errPipe[1]);
    stdoutFd_ = out[0];
    stderrFd_ = errPipe[0];
    if (in[0] >= 0) {
        close(in[0]);
        (void)writeAll(*standardInput, in[1]);
        close(in[1]);
    }
}

TerminalSession::~TerminalSession() {
    // A process already reaped is skipped, because its pid may belong to another process by now.
    if (!finished_ && !reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeFd(terminalFd_);
    closeFd(secondaryFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
}

// Reads whatever arrives before the deadline; false once every stream has ended.
bool TerminalSession::pump(Clock::time_point deadline) {
    // The terminal stays open after its end, so that its settings can still be read.
    int terminalReadable = terminalEnded_ ? -1 : terminalFd_;
    // poll skips a negative descriptor, so an ended terminal is ignored without closing
    // terminalFd_.
    int* fds[3] = {&terminalReadable, &stdoutFd_, &stderrFd_};
    std::string* sinks[3] = {&result_.terminal, &result_.standardOutput, &result_.standardError};
    pollfd entries[3];
    for (int i = 0; i < 3; ++i) entries[i] = {*fds[i], POLLIN, 0};
    if (terminalReadable < 0 && stdoutFd_ < 0 && stderrFd_ < 0) return false;
    int ready = poll(entries, 3, millisecondsUntil(deadline));
    // A timeout or poll error still returns true, and the caller's loop decides whether to go on.
    if (ready <= 0) return true;
    for (int i = 0; i < 3; ++i) {
        if (*fds[i] < 0 || entries[i].revents == 0) continue;
        if (!readAvailable(*fds[i], *sinks[i])) {
            // The terminal reports EIO once the program and its children have let go of it.
            if (i == 0) {
                terminalEnded_ = true;
            } else {
                closeFd(*fds[i]);
            }
        }
    }
    return true;
}

bool TerminalSession::reaped() {
    // WNOHANG polls without blocking; status_ is filled only on the call that reaps.
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

bool TerminalSession::waitForTerminal(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Starting at seen_ makes each wait match only new text: after "Password:" is found at 0,
        // seen_ becomes 9, so waiting again needs a second prompt.
        std::size_t at = result_.terminal.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        if (Clock::now() >= deadline || terminalEnded_ || reaped()) return false;
        // 100 ms slices let the loop check the exit and the deadline between reads; pump returns
        // false when every stream has ended.
        if (!pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)))) return false;
    }
}

// /proc/<pid>/syscall names the call a sleeping process is in ("running" otherwise): a read, whose
// descriptor is the terminal, by its own name or as /dev/tty.
bool TerminalSession::readingTerminal() const {
    const std::string process = "/proc/" + std::to_string(pid_);
    std::ifstream syscallFile(process + "/syscall");
    long number = -1;
    std::string descriptor;
    // /proc/<pid>/syscall gives the call number in decimal, then the first argument, here the
    // descriptor, in hex.
    if (!(syscallFile >> number >> descriptor) || number != SYS_read) return false;
    struct stat status {};
    const std::string fdPath = process + "/fd/" + std::to_string(std::stol(descriptor, nullptr, 16));
    if (stat(fdPath.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    // makedev(5, 0) is /dev/tty's device number.
    return (terminalDevice_ != 0 && status.st_rdev == terminalDevice_) || status.st_rdev == makedev(5, 0);
}

bool TerminalSession::waitUntilReadingTerminal(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (readingTerminal()) return true;
        if (Clock::now() >= deadline || terminalEnded_ || reaped()) return false;
        // Shorter slices catch the read soon after it starts, and pumping keeps the pipes drained
        // so the program is not held up writing.
        if (!pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)))) return false;
    }
}

void TerminalSession::type(std::string_view keys) {
    if (terminalFd_ >= 0) (void)writeAll(keys, terminalFd_);
}

bool TerminalSession::echoes() const {
    const std::optional<termios> now = settings();
    return now && (now->c_lflag & ECHO) != 0;
}

std::optional<termios> TerminalSession::settings() const {
    termios now{};
    // Read through the primary, which stays open until destruction, so this still works after
    // finish.
    if (terminalFd_ < 0 || tcgetattr(terminalFd_, &now) != 0) return std::nullopt;
    return now;
}

TerminalResult TerminalSession::finish(std::chrono::milliseconds timeout) {
    // A second call returns the stored result without waiting again.
    if (finished_) return result_;
    auto deadline = Clock::now() + timeout;
    bool killed = false;
    for (;;) {
        // Once the program is gone, whatever is still buffered is read and then the pipes end.
        if (reaped() && !terminalEnded_) {
            // After the exit, buffered terminal output is read for up to 200 ms, then the terminal
            // counts as ended even if a descendant still holds it.
            auto drain = Clock::now() + std::chrono::milliseconds(200);
            while (Clock::now() < drain && !terminalEnded_ && pump(drain)) {
            }
            terminalEnded_ = true;
        }
        if (reaped() && stdoutFd_ < 0 && stderrFd_ < 0) break;
        if (Clock::now() >= deadline) {
            // The first deadline sends SIGKILL and allows 2 s more; the second ends the loop even
            // with pipes still open.
            if (killed) break;
            kill(pid_, SIGKILL);
            killed = true;
            deadline = Clock::now() + std::chrono::seconds(2);
        }
        (void)pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    if (!reaped_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    if (killed) result_.standardError += "\n(killed after the test's timeout)\n";
    finished_ = true;
    result_.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    result_.terminatingSignal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    return result_;
}

}  // namespace sentrel::testing
