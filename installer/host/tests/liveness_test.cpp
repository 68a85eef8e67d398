/*
 * Exercises the pid liveness check behind the is_pid_alive host command. It covers decoding the
 * JSON arguments into a 32-bit pid and a 64-bit boot time, and the probe, which counts a process
 * alive only when the recorded boot time equals the machine's. It also covers the parser for the
 * btime line and the dispatcher that answers only the exact command name. Live checks take the
 * real boot time from bootTimeNow. One case passes a reader that fails and counts its calls, to
 * show when the boot time is read at all.
 */
#include "installer/host/liveness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer/host/boot_time.h"

namespace installer {
namespace {

// Records a non-fatal failure and returns 0 when the boot time can't be read, so the calling case
// still runs to its end.
std::int64_t bootTimeNow() {
    auto bootTime = machineBootTime();
    if (!bootTime) ADD_FAILURE() << "the boot time of this machine cannot be read from /proc/stat";
    return bootTime.value_or(0);
}

// One decoding case: the JSON text, whether it must decode, and which member the rejection must
// name when it does not.
struct DecodeCase {
    const char* json;
    bool decodes;
    const char* failingMember;  // when it does not decode
};

TEST(LivenessDecode, AcceptsOnlyIntegerTokensInRange) {
    // Only plain JSON integer tokens decode, within int32 for pid and int64 for bootTime. 5.0 and
    // 1e3 are refused though their values are whole, as are booleans, strings, null and arrays.
    // When pid and bootTime are both bad, or the text is not an object at all, pid is the member
    // named. Unknown members are ignored.
    const DecodeCase cases[] = {
        {R"({"pid":5,"bootTime":1700000000})", true, ""},
        {R"({"pid":2147483647,"bootTime":9223372036854775807})", true, ""},
        {R"({"pid":-2147483648,"bootTime":-9223372036854775808})", true, ""},
        {R"({"pid":-1,"bootTime":-5})", true, ""},
        {R"({"pid":5,"bootTime":1,"extra":[1,2],"more":{"a":null}})", true, ""},
        {R"({"pid":5.0,"bootTime":1})", false, "pid"},
        {R"({"pid":1e3,"bootTime":1})", false, "pid"},
        {R"({"pid":2147483648,"bootTime":1})", false, "pid"},
        {R"({"pid":-2147483649,"bootTime":1})", false, "pid"},
        {R"({"pid":true,"bootTime":1})", false, "pid"},
        {R"({"pid":"5","bootTime":1})", false, "pid"},
        {R"({"pid":null,"bootTime":1})", false, "pid"},
        {R"({"pid":[5],"bootTime":1})", false, "pid"},
        {R"({"bootTime":1})", false, "pid"},
        {R"({"pid":"x"})", false, "pid"},
        {R"({"pid":5})", false, "bootTime"},
        {R"({"pid":5,"bootTime":1.0})", false, "bootTime"},
        {R"({"pid":5,"bootTime":1e9})", false, "bootTime"},
        {R"({"pid":5,"bootTime":9223372036854775808})", false, "bootTime"},
        {R"({"pid":5,"bootTime":"1700000000"})", false, "bootTime"},
        {R"({"pid":5,"bootTime":false})", false, "bootTime"},
        {R"([5,1])", false, "pid"},
        {R"(5)", false, "pid"},
        {R"({"pid":5,)", false, "pid"},
        {"", false, "pid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        LivenessDecode decoded = decodeLivenessArguments(c.json);
        EXPECT_EQ(decoded.arguments.has_value(), c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(decoded.invalidMember, c.failingMember);
        }
    }
    // The extremes must come out as the exact integer limits INT32_MIN and INT64_MIN.
    auto extremes = decodeLivenessArguments(R"({"pid":-2147483648,"bootTime":-9223372036854775808})");
    ASSERT_TRUE(extremes.arguments);
    EXPECT_EQ(extremes.arguments->pid, INT32_MIN);
    EXPECT_EQ(extremes.arguments->bootTime, INT64_MIN);
}

// A pid of 0 or below is never alive, even with the correct boot time.
TEST(LivenessCheck, NonPositivePidIsNeverAlive) {
    std::int64_t bootTime = bootTimeNow();
    EXPECT_FALSE(isPidAlive(0, bootTime));
    EXPECT_FALSE(isPidAlive(-1, bootTime));
    EXPECT_FALSE(isPidAlive(INT32_MIN, bootTime));
}

TEST(LivenessCheck, LiveProcessNeedsTheCurrentBootTime) {
    std::int64_t bootTime = bootTimeNow();
    // The running process is alive only under the exact current boot time. Off by one second,
    // scaled by 1000 or negated, the same pid reads as not alive.
    auto self = static_cast<std::int32_t>(getpid());
    EXPECT_TRUE(isPidAlive(self, bootTime));
    EXPECT_FALSE(isPidAlive(self, bootTime + 1));
    EXPECT_FALSE(isPidAlive(self, bootTime - 1));
    EXPECT_FALSE(isPidAlive(self, bootTime * 1000));  // recorded in milliseconds
    EXPECT_FALSE(isPidAlive(self, -bootTime));
}

// Boot-time reader that always fails and counts how often it was asked.
int bootTimeReads = 0;
std::optional<std::int64_t> unreadableBootTime() {
    ++bootTimeReads;
    return std::nullopt;
}

TEST(LivenessCheck, AnUnreadableBootTimeCountsAsZero) {
    auto self = static_cast<std::int32_t>(getpid());
    // With the reader failing, the machine's boot time counts as 0. A recorded 0 then matches and
    // leaves the decision to the probe, while the real boot time no longer matches. Each of the
    // two positive-pid calls reads once, giving 2.
    bootTimeReads = 0;
    EXPECT_TRUE(isPidAlive(self, 0, &unreadableBootTime));  // the probe alone decides
    EXPECT_FALSE(isPidAlive(self, bootTimeNow(), &unreadableBootTime));
    EXPECT_EQ(bootTimeReads, 2);
    // A pid below 1 is judged without reading anything.
    EXPECT_FALSE(isPidAlive(0, 0, &unreadableBootTime));
    EXPECT_FALSE(isPidAlive(-1, 0, &unreadableBootTime));
    EXPECT_EQ(bootTimeReads, 2);
}

TEST(LivenessCheck, ReapedProcessIsNotAlive) {
    // A child that exits at once and is reaped by waitpid leaves its pid without a process, so the
    // probe reports it not alive.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(isPidAlive(static_cast<std::int32_t>(child), bootTimeNow()));
}

TEST(LivenessCheck, ProcessOfAnotherUserIsNotAlive) {
    // The probe of a process that may not be signalled fails; run it as an unprivileged user
    // against process 1, which belongs to root.
    ASSERT_EQ(geteuid(), 0u) << "this test needs root to take on another user's identity";
    // Process 1 must first be alive for root under the current boot time, so the child's verdict
    // comes only from the lost permission.
    std::int64_t bootTime = bootTimeNow();
    ASSERT_TRUE(isPidAlive(1, bootTime));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user because setgid needs the privilege that setuid
        // gives up. The exit status carries the verdict back to the parent.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(isPidAlive(1, bootTime) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop to uid 65534; 1: reported alive";
}

TEST(BootTime, ReadsTheBtimeLine) {
    // Only a line beginning with btime, a space and digits up to the line end or the end of the
    // text yields a value. An empty value, trailing characters after the digits, or a longer name
    // ending in btime give nothing.
    EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1765870000\nprocesses 9\n"), 1765870000);
    EXPECT_EQ(parseBootTime("btime 42"), 42);
    EXPECT_FALSE(parseBootTime("cpu 1\nprocesses 9\n"));
    EXPECT_FALSE(parseBootTime("btime \n"));
    EXPECT_FALSE(parseBootTime("btime 12x\n"));
    EXPECT_FALSE(parseBootTime("xbtime 12\n"));
    // The live value, in seconds since the epoch, must exceed 1,000,000,000.
    EXPECT_GT(bootTimeNow(), 1'000'000'000);
}

TEST(HostCommand, ServesOnlyTheExactName) {
    // Arguments for this very process with the current boot time, so the reply must be true. Pid 0
    // still decodes and is answered false rather than refused.
    std::string args = R"({"pid":)" + std::to_string(getpid()) + R"(,"bootTime":)" +
                       std::to_string(bootTimeNow()) + "}";
    HostCommandOutcome alive = handleHostCommand("is_pid_alive", {args, false});
    EXPECT_TRUE(alive.handled);
    EXPECT_TRUE(alive.ok);
    EXPECT_EQ(alive.replyJson, "true");

    HostCommandOutcome dead = handleHostCommand("is_pid_alive", {R"({"pid":0,"bootTime":0})", false});
    EXPECT_TRUE(dead.ok);
    EXPECT_EQ(dead.replyJson, "false");

    // Matching is exact: another letter case, surrounding spaces, a prefix, an empty name or
    // another name leave the command unhandled.
    for (const char* name : {"Is_pid_alive", "IS_PID_ALIVE", "is_pid_alive ", " is_pid_alive",
                             "is_pid_aliv", "", "other"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(handleHostCommand(name, {args, false}).handled);
    }
}

TEST(HostCommand, RejectionNamesTheFailingMember) {
    // Each refused argument set names its failing member in backticks. A true second member of
    // HostCommandArguments marks a raw body, which is refused under pid. Decoding runs before the
    // non-positive pid shortcut, so pid 0 without bootTime is still refused.
    struct Case {
        HostCommandArguments arguments;
        const char* member;
    } cases[] = {
        {{R"({"pid":5.0,"bootTime":"x"})", false}, "`pid`"},
        {{R"({"pid":5,"bootTime":1e3})", false}, "`bootTime`"},
        {{R"({"pid":5,"bootTime":1})", true}, "`pid`"},  // a raw body
        // A pid that is false without a probe still needs its boot time.
        {{R"({"pid":0})", false}, "`bootTime`"},
        {{R"({"pid":-1,"bootTime":null})", false}, "`bootTime`"},
    };
    for (const auto& c : cases) {
        HostCommandOutcome outcome = handleHostCommand("is_pid_alive", c.arguments);
        EXPECT_TRUE(outcome.handled);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.rejection, "invalid args " + std::string(c.member) +
                                         " for command `is_pid_alive`: expected an integer in range");
    }
}

}  // namespace
}  // namespace installer
