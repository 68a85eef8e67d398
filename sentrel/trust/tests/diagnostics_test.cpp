/*
 * Checks the two diagnostic writers by running them in child processes. die writes "sentrel: "
 * plus its message and a line feed to standard error, flushes standard output, then exits with its
 * code, which is 1 by default. err writes the same line and returns. runCaptured collects a
 * child's output and exit code. runWithStandardError instead points the child's standard error at
 * a given descriptor, so a test can hand it a pipe with no reader or a packet socket that keeps
 * each write as one record.
 */
#include "sentrel/trust/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel {
namespace {

using testing::forkTiedChild;
using testing::runCaptured;

TEST(Die, WritesPrefixedLineAndExitsWithTheGivenCode) {
    auto result = runCaptured([]() -> int { die("x", 5); });
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: x\n");
    // 11 bytes is the 9 of "sentrel: ", plus "x", plus the line feed, so die writes nothing else.
    EXPECT_EQ(result.standardError.size(), 11u);
}

TEST(Die, DefaultsToExitCodeOne) {
    auto result = runCaptured([]() -> int { die("generic failure"); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError, "sentrel: generic failure\n");
}

TEST(Die, FlushesBufferedStandardOutput) {
    auto result = runCaptured([]() -> int {
        std::fputs("partial result", stdout);  // still in stdio's buffer when die runs
        die("stopped", 4);
    });
    // The unflushed text reaching the captured output shows that die flushes stdio's standard
    // output before the process ends.
    EXPECT_EQ(result.standardOutput, "partial result");
    EXPECT_EQ(result.exitCode, 4);
}

TEST(Err, EmptyMessageAndEmbeddedLineFeedsAreWrittenUnchanged) {
    auto result = runCaptured([]() -> int {
        err("");
        err("two\nlines");
        return 0;
    });
    EXPECT_EQ(result.standardError, "sentrel: \nsentrel: two\nlines\n");
    EXPECT_EQ(result.exitCode, 0);
}

TEST(Err, BypassesStdioBufferingSoOrderWithOtherDiagnosticsHolds) {
    auto result = runCaptured([]() -> int {
        std::fputs("buffered ", stderr);  // stderr is unbuffered, but stdout is not
        std::fputs("out", stdout);
        err("notice");
        std::fputs("after", stderr);
        return 0;
    });
    // Both stderr fputs calls go out at once, so err's line landing between them shows it writes
    // immediately too. The buffered stdout text never mixes into standard error.
    EXPECT_EQ(result.standardError, "buffered sentrel: notice\nafter");
    EXPECT_EQ(result.standardOutput, "out");
}

// How a child ended: code means something only when exited is true, and signal only when a signal
// ended the child; otherwise they keep -1 and 0.
struct ExitStatus {
    bool exited = false;
    int code = -1;
    int signal = 0;
};

// Runs body in a forked child whose standard error is fd (closed in the parent afterwards).
ExitStatus runWithStandardError(int fd, const std::function<void()>& body) {
    pid_t child = forkTiedChild();
    if (child == 0) {
        dup2(fd, STDERR_FILENO);
        body();
        // _exit skips atexit handlers and the flushing of stdio buffers the child inherited from
        // the test process.
        _exit(0);
    }
    // Closing the parent's copy leaves the child holding the only writing end, so a reader of a
    // pipe or socket sees end of file once the child exits.
    close(fd);
    int status = 0;
    // Retries only on EINTR. Any other failure leaves status at 0, which reads as a normal exit
    // with code 0.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) != 0, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

TEST(Die, ExitsWithItsCodeWhenStandardErrorHasNoReader) {
    int broken[2];
    // Closing the read end at once makes every write to broken[1] fail with EPIPE, and raise
    // SIGPIPE unless it is blocked or ignored.
    ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
    ExitStatus status = runWithStandardError(broken[1], [] { die("x", 5); });
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, 5);
}

// The broken standard error costs err nothing, and leaves the signal as it found it: a later
// write of the process's own to a broken pipe still raises it.
TEST(Err, LeavesNoSigpipePendingOrBlocked) {
    int broken[2];
    ASSERT_EQ(pipe2(broken, O_CLOEXEC), 0);
    close(broken[0]);
    ExitStatus status = runWithStandardError(broken[1], [] {
        err("nobody reads this");
        sigset_t pending;
        sigpending(&pending);
        // Exit code 10 means err's write to the broken pipe left a SIGPIPE pending.
        if (sigismember(&pending, SIGPIPE) == 1) _exit(10);
        // This direct write should kill the child with SIGPIPE; reaching _exit(11) means the
        // signal was blocked or ignored.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "x", 1);
        _exit(11);
    });
    EXPECT_FALSE(status.exited) << "exit code " << status.code;
    EXPECT_EQ(status.signal, SIGPIPE);
}

// A packet socket keeps every write a record of its own, so each record read is one write.
TEST(Err, WritesEachLineAsOneWrite) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // 10000 bytes makes a long record, so a line written in several pieces would show up as
    // several records.
    const std::string longMessage(10000, 'm');
    ExitStatus status = runWithStandardError(pair[1], [&] {
        err("two\nlines");
        err("");
        err(longMessage);
    });
    EXPECT_TRUE(status.exited);
    std::vector<std::string> records;
    // 65536 bytes is larger than any record here, so recv never truncates one.
    std::string buffer(65536, '\0');
    for (;;) {
        ssize_t n = recv(pair[0], buffer.data(), buffer.size(), 0);
        // A return of 0 is end of file, reached because the child has exited and
        // runWithStandardError closed the parent's copy of pair[1].
        if (n <= 0) break;
        records.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    close(pair[0]);
    EXPECT_EQ(records, (std::vector<std::string>{"sentrel: two\nlines\n", "sentrel: \n",
                                                 "sentrel: " + longMessage + "\n"}));
}

}  // namespace
}  // namespace sentrel
