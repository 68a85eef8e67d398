#include "sentrel/trust/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "sentrel/tests/support/process.h"

namespace sentrel {
namespace {

using testing::runCaptured;

TEST(Die, WritesPrefixedLineAndExitsWithTheGivenCode) {
    auto result = runCaptured([]() -> int { die("x", 5); });
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: x\n");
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
    EXPECT_EQ(result.standardError, "buffered sentrel: notice\nafter");
    EXPECT_EQ(result.standardOutput, "out");
}

}  // namespace
}  // namespace sentrel
