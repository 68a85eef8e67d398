#include "sentrel/trust/diagnostics.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace sentrel {
namespace {

// A standard error whose reader has gone would raise SIGPIPE and end the process by a signal,
// so that die would not exit with its code: the signal is held back around the one write, and
// the one this write raised is taken off again.
ssize_t writeWithoutSigpipe(const std::string& line) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) {
        return ::write(STDERR_FILENO, line.data(), line.size());
    }
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    sigpending(&pendingBefore);
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0 && errno == EPIPE && sigismember(&pendingBefore, SIGPIPE) != 1) {
        timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

}  // namespace

void err(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 10);
    line.append("sentrel: ").append(message).push_back('\n');
    ssize_t ignored = writeWithoutSigpipe(line);
    (void)ignored;
}

void die(std::string_view message, int code) {
    err(message);
    std::exit(code);
}

}  // namespace sentrel
