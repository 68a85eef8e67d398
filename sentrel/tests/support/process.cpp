/*
 * Runs a body or a program in a child made by forkTiedChild, with its standard output and error on
 * pipes. drain reads both pipes until they close, and only then is the child reaped into a
 * ProcessResult. runCaptured wraps a body this way, while runProgram hands its argv, environment
 * and directory to runChild.
 */
#include "sentrel/tests/support/process.h"

#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/tied_children.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sentrel::testing {
namespace {

// Reads both pipes to their ends without letting either fill up and block the child.
void drain(int out, int errFd, ProcessResult& result) {
    // Polling both pipes matters: reading one to its end could hang while the child blocks on a
    // full other pipe.
    pollfd fds[2] = {{out, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.standardOutput, &result.standardError};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed slot holds fd -1, which poll also ignores.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

ProcessResult runWithPipes(const std::function<void()>& inChild) {
    int out[2];
    int errPipe[2];
    // O_CLOEXEC keeps stray pipe ends out of programs the child execs; dup2's copies onto 1 and 2
    // do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t child = forkTiedChild();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        inChild();
        // inChild is expected not to return; if it does, the exit status is 127.
        _exit(127);
    }
    // The parent must close its write ends, or its reads never see end of file.
    close(out[1]);
    close(errPipe[1]);
    ProcessResult result;
    drain(out[0], errPipe[0], result);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL gives exitCode -1 and terminatingSignal 9.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.terminatingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

}  // namespace

std::vector<std::string> withStandardOutput(const UnwritableOutput& output, const std::vector<std::string>& argv) {
    // ": |" gives the shell an empty pipe as standard input, and "sh" fills $0 so that argv
    // becomes "$@".
    std::vector<std::string> wrapped = {"/bin/sh", "-c", std::string(": | ") + output.command, "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

ProcessResult runCaptured(const std::function<int()>& body) {
    // std::exit flushes stdio, so a body's printf output reaches the pipe.
    return runWithPipes([&] { std::exit(body()); });
}

ProcessResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& workingDirectory) {
    return runChild({argv, environment, workingDirectory, {}});
}

}  // namespace sentrel::testing
