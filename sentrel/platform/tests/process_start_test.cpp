// Starting a helper in the foreground: its status as the exit code the broker passes on, and the
// order of output on a pipe.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "sentrel/platform/process_start.h"
#include "sentrel/tests/support/process.h"

namespace sentrel::platform {
namespace {

constexpr TerminalInterrupts IGNORED = TerminalInterrupts::ignoredWhileTheChildRuns;

struct StatusCase {
    const char* name;
    const char* script;
    int expected;
};

class StartAndWait : public ::testing::TestWithParam<StatusCase> {};

// A raw wait status is no exit code (exit 5 is 1,280 before decoding); a signal reads as 128 + n.
TEST_P(StartAndWait, ReportsTheChildsStatusAsAnExitCode) {
    std::optional<int> status = startAndWait("/bin/sh", {"-c", GetParam().script}, IGNORED);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StartAndWait,
                         ::testing::Values(StatusCase{"success", "exit 0", 0}, StatusCase{"usage", "exit 2", 2},
                                           StatusCase{"security", "exit 5", 5},
                                           StatusCase{"highest", "exit 255", 255},
                                           StatusCase{"terminated", "kill -TERM $$", 128 + 15},
                                           StatusCase{"killed", "kill -KILL $$", 128 + 9},
                                           StatusCase{"interrupted", "kill -INT $$", 128 + 2}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(StartAndWait, AProgramThatCannotStartIsNoStatus) {
    EXPECT_FALSE(startAndWait("/nonexistent/program", {}, IGNORED).has_value());
    EXPECT_FALSE(startAndWait("/etc/passwd", {}, IGNORED).has_value()) << "not executable";
}

TEST(StartAndWait, PassesTheArgumentsExactly) {
    testing::ProcessResult result = testing::runCaptured([] {
        return startAndWait("/usr/bin/printf", {"[%s]", "a b", "", "--"}, IGNORED).value_or(99);
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "[a b][][--]");
}

// On a pipe standard output is block-buffered: without the flush before the start, the child's
// line would come before the parent's earlier one.
TEST(StartAndWait, OutputPrintedBeforeTheStartComesFirstOnAPipe) {
    testing::ProcessResult result = testing::runCaptured([] {
        std::fputs("before\n", stdout);
        int status = startAndWait("/bin/echo", {"child"}, IGNORED).value_or(99);
        std::fputs("after\n", stdout);
        return status;
    });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, "before\nchild\nafter\n");
}

// A Ctrl-C at the terminal reaches the whole foreground group. Meant for sudo's prompt, it must
// not end the waiting parent, whose exit code then reports the child's end; during any other
// step it ends the parent as well.
TEST(StartAndWait, AnInterruptOfTheGroupEndsTheParentOnlyWhenAskedTo) {
    for (const auto& [interrupts, parentSurvives] : {std::pair{IGNORED, true},
                                                    std::pair{TerminalInterrupts::endThisProcessToo, false}}) {
        SCOPED_TRACE(parentSurvives ? "ignored while the child runs" : "end this process too");
        testing::ProcessResult result = testing::runCaptured([interrupts = interrupts] {
            // A group of its own, so that the interrupt reaches this body and its child only.
            if (setpgid(0, 0) != 0) return 98;
            return startAndWait("/bin/sh", {"-c", "kill -INT 0; sleep 1; exit 3"}, interrupts).value_or(99);
        });
        if (parentSurvives) {
            EXPECT_EQ(result.exitCode, 128 + 2) << "the shell is ended by the interrupt, its parent reports it";
        } else {
            EXPECT_EQ(result.terminatingSignal, SIGINT) << "exit " << result.exitCode;
        }
    }
}

// A child ended by an interrupt that reached it alone: the parent can end the same way.
TEST(EndBySignal, EndsTheProcessAsTheSignalWould) {
    for (int signal : {SIGINT, SIGQUIT, SIGTERM}) {
        testing::ProcessResult result = testing::runCaptured([signal]() -> int {
            // Even when this process was told to ignore it.
            ::signal(signal, SIG_IGN);
            std::fputs("printed first\n", stdout);
            endBySignal(signal);
        });
        EXPECT_EQ(result.terminatingSignal, signal);
        EXPECT_EQ(result.standardOutput, "printed first\n") << "buffered output is flushed first";
    }
}

}  // namespace
}  // namespace sentrel::platform
