// The op runner against the stand-in op: each way a run can end, the deadline and its cap, the
// output cap at its boundary, stopping a child that will not stop, what the child gets, and that
// nothing the child starts outlives the run or the daemon.
#include "sentrel/daemon/provider_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/platform/deadlines.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/environment_holders.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/namespace_refusal.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/process_memory.h"
#include "sentrel/tests/support/served_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel {

// Found by the test framework next to the enumeration.
void PrintTo(ProviderExecutionState state, std::ostream* out) { *out << providerExecutionStateText(state); }

namespace {

using nlohmann::json;
using platform::monotonicSeconds;
using testing::TempDir;
using S = ProviderExecutionState;

// The stand-in op as FROZEN_OP_PATH and a home it records its runs in.
class ProviderRunner : public ::testing::Test {
protected:
    ProviderRunner() : scoped_(configurationIn(dir_)) {
        testing::makeDirectory(config.HOME, 0700);
        testing::makeDirectory(config.HOME + "/stand-in-op", 0700);
    }

    static Configuration configurationIn(const TempDir& dir) {
        Configuration c = testing::configurationUnder(dir.path(), dir / "home");
        c.FROZEN_OP_PATH = testing::fixturePath("unsigned/fake-op");
        return c;
    }

    void steer(const std::string& item, const json& instructions) const {
        testing::writeFile(config.HOME + "/stand-in-op/" + item + ".json", instructions.dump(), 0644);
    }

    [[nodiscard]] std::vector<json> runs() const {
        const std::string log = config.HOME + "/stand-in-op/runs.jsonl";
        std::vector<json> lines;
        if (!testing::pathExists(log)) return lines;
        std::string text = testing::readFile(log);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(json::parse(text.substr(start, end - start)));
        }
        return lines;
    }

    TempDir dir_;
    testing::ScopedConfiguration scoped_;
};

// Every run reaps its child: nothing is left to wait for afterwards.
void expectNoChildLeft() {
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

struct RunCase {
    const char* name;
    json instructions;             // for item "x"
    std::optional<double> deadlineIn;  // seconds from now; absent: no caller deadline
    ProviderExecutionState state;
    std::size_t outputBytes;
    double atLeast;                // seconds the run must take at least
    // and less than this plus the room for scheduling, which keeps every bound below the 15 s
    // provider time-out that a run ignoring its deadline or its child's end would wait out
    double below;
};

void PrintTo(const RunCase& run, std::ostream* out) { *out << run.name; }

const std::vector<RunCase> RUN_CASES = {
    {"exit_0_gives_the_output", {{"stdout", "the value\n"}}, std::nullopt, S::ready, 10, 0, 1},
    {"exit_1_gives_nothing_of_what_was_printed", {{"stdout", "the value\n"}, {"exit", 1}}, std::nullopt,
     S::lookupFailed, 0, 0, 1},
    {"exactly_the_output_cap_is_ready", {{"stdout", "v"}, {"repeat", 4194305}}, std::nullopt, S::ready, 4194305, 0, 5},
    {"one_byte_over_the_cap_is_too_large", {{"stdout", "v"}, {"repeat", 4194306}, {"sleep_after", 30}},
     std::nullopt, S::providerOutputTooLarge, 0, 0, 5},
    {"a_silent_child_is_stopped_at_the_deadline", {{"sleep_before", 30}}, 0.3, S::providerTimeout, 0, 0.29, 1.2},
    {"a_child_ignoring_sigterm_is_killed_after_the_grace_second",
     {{"ignore_term", true}, {"sleep_before", 30}}, 0.3, S::providerTimeout, 0, 1.29, 2.5},
    {"closed_output_and_a_lingering_child_times_out",
     {{"stdout", "early\n"}, {"close_stdout", true}, {"sleep_after", 30}}, 0.3, S::providerTimeout, 0, 0.29, 1.2},
    // The run ends with the child, not with its output, which a grandchild holds open here.
    {"output_held_open_after_the_exit_ends_with_the_child",
     {{"stdout", "held\n"}, {"hold_stdout", 30}}, std::nullopt, S::ready, 5, 0, 1},
    {"output_held_open_after_a_failed_exit_ends_with_the_child",
     {{"stdout", "held\n"}, {"hold_stdout", 30}, {"exit", 1}}, std::nullopt, S::lookupFailed, 0, 0, 1},
};

class ProviderRun : public ProviderRunner, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ProviderRun, EndsAsExpectedAndReapsItsChild) {
    const RunCase& run = GetParam();
    steer("x", run.instructions);
    const double start = monotonicSeconds();
    std::optional<double> deadline;
    if (run.deadlineIn) deadline = start + *run.deadlineIn;
    ProviderExecution result = runProvider({"item", "get", "x"}, "token", deadline);
    const double elapsed = monotonicSeconds() - start;
    EXPECT_EQ(result.state, run.state);
    EXPECT_EQ(result.output.size(), run.outputBytes);
    EXPECT_GE(elapsed, run.atLeast);
    EXPECT_LT(elapsed, run.below + testing::SCHEDULING_ROOM_SECONDS);
    expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(Runs, ProviderRun, ::testing::ValuesIn(RUN_CASES),
                         [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

// What the child starts holds the token in its environment and the output pipe open: whether
// it stays in the child's group, leads a session of its own, or was reparented away by a double
// fork, none of it outlives the run, and it holds up no run. Each case runs on a kernel that
// allows the child a PID namespace of its own and on one that refuses it, in a process that is
// a child subreaper as the daemon is.
struct DescendantCase {
    const char* outcome;
    json instructions;  // for item "x", besides the descendant
    std::optional<double> deadlineIn;
    ProviderExecutionState state;
    std::size_t outputBytes;
    double atLeast;
    double below;
};

const std::vector<DescendantCase> DESCENDANT_OUTCOMES = {
    {"success", {{"stdout", "the value\n"}}, std::nullopt, S::ready, 10, 0, 1},
    {"deadline", {{"sleep_before", 30}}, 0.3, S::providerTimeout, 0, 0.29, 1.2},
    {"output_cap", {{"stdout", "v"}, {"repeat", 4194306}, {"sleep_after", 30}}, std::nullopt,
     S::providerOutputTooLarge, 0, 0, 5},
};

// How much longer than its own a deadline case's deadline may grow (0.3 s, 1.2 s, 4.8 s), kept
// below the provider time-out of 15 s.
constexpr double DEADLINE_STRETCH_LIMIT = 4.5;

using DescendantParameters = std::tuple<DescendantCase, const char*, testing::UserNamespaces>;

class ProviderRunDescendants : public ProviderRunner, public ::testing::WithParamInterface<DescendantParameters> {};

TEST_P(ProviderRunDescendants, NoneOutlivesTheRunNorHoldsItUp) {
    const auto& [outcome, descendant, namespaces] = GetParam();
    const std::string token = testing::randomAlphanumeric(32);
    json instructions = outcome.instructions;
    instructions["descendants"] = {descendant};
    steer("x", instructions);
    testing::ProcessResult result = testing::runAsSubreaper(namespaces, [&]() -> int {
        // A deadline can pass on a loaded machine before op has started its descendants and
        // recorded its run, and such a run shows nothing of them. It is run again with a longer
        // deadline, and the bounds move up with it, until op has recorded a run.
        double stretch = 0;
        for (;;) {
            const double start = monotonicSeconds();
            std::optional<double> deadline;
            if (outcome.deadlineIn) deadline = start + *outcome.deadlineIn + stretch;
            ProviderExecution run = runProvider({"item", "get", "x"}, token, deadline);
            const double elapsed = monotonicSeconds() - start;
            std::printf("%s with %zu bytes after %.3f s\n",
                        std::string(providerExecutionStateText(run.state)).c_str(), run.output.size(), elapsed);
            if (run.state != outcome.state || run.output.size() != outcome.outputBytes) return 1;
            if (elapsed < outcome.atLeast + stretch ||
                elapsed >= outcome.below + stretch + testing::SCHEDULING_ROOM_SECONDS) {
                return 2;
            }
            if (!outcome.deadlineIn || !runs().empty() || stretch >= DEADLINE_STRETCH_LIMIT) return 0;
            stretch = 4 * (*outcome.deadlineIn + stretch) - *outcome.deadlineIn;
        }
    });
    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError
                                  << "1: another outcome; 2: too soon or too late";
    const std::vector<pid_t> left = testing::endHoldersLeftAfterWaiting(token);
    EXPECT_TRUE(left.empty()) << "left running: " << testing::describeProcesses(left);
    ASSERT_EQ(runs().size(), 1u) << "the stand-in op did not run";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProviderRunDescendants,
    ::testing::Combine(::testing::ValuesIn(DESCENDANT_OUTCOMES), ::testing::Values("child", "setsid", "double_fork"),
                       ::testing::Values(testing::UserNamespaces::allowed, testing::UserNamespaces::refused)),
    [](const ::testing::TestParamInfo<DescendantParameters>& param) {
        return std::string(std::get<0>(param.param).outcome) + "_" + std::get<1>(param.param) +
               (std::get<2>(param.param) == testing::UserNamespaces::allowed ? "" : "_namespaces_refused");
    });

// A daemon killed mid-run (kill -9, no chance to clean up) takes the run with it: op and all it
// started, however they left op's group. This rests on the PID namespace: where the kernel
// refuses one, op's descendants outlive a killed daemon.
TEST_F(ProviderRunner, ADaemonKilledMidRunLeavesNoProcessOfTheRun) {
    const std::string token = testing::randomAlphanumeric(32);
    steer("x", {{"descendants", {"child", "setsid", "double_fork"}}, {"sleep_before", 60}});
    const pid_t daemon = testing::forkTiedChild();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        (void)runProvider({"item", "get", "x"}, token);
        ::_exit(0);
    }
    // op and its three descendants, once op has recorded its run (the double fork's middle process
    // has gone by then).
    const bool started = testing::waitUntil([&] { return runs().size() == 1; }) &&
                         testing::waitForHolderCount(token, [](std::size_t count) { return count >= 4; });
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);
    ASSERT_TRUE(started) << "the run did not start its descendants: "
                         << testing::describeProcesses(testing::environmentHolders(token));
    const std::vector<pid_t> left = testing::endHoldersLeftAfterWaiting(token);
    EXPECT_TRUE(left.empty()) << "left running: " << testing::describeProcesses(left);
}

TEST_F(ProviderRunner, ADeadlineSixtySecondsAheadStillEndsTheRunAfterFifteen) {
    steer("x", {{"sleep_before", 60}});
    const double start = monotonicSeconds();
    ProviderExecution result = runProvider({"item", "get", "x"}, "token", start + 60);
    const double elapsed = monotonicSeconds() - start;
    EXPECT_EQ(result.state, S::providerTimeout);
    EXPECT_GE(elapsed, PROVIDER_TIMEOUT_SECONDS);
    EXPECT_LT(elapsed, PROVIDER_TIMEOUT_SECONDS + testing::SCHEDULING_ROOM_SECONDS);
    expectNoChildLeft();
}

TEST_F(ProviderRunner, ADeadlineAlreadyPastStartsNoChild) {
    for (double offset : {-1.0, 0.0}) {
        ProviderExecution result = runProvider({"read", "op://v/i/f"}, "token", monotonicSeconds() + offset);
        EXPECT_EQ(result.state, S::providerTimeout) << offset;
        EXPECT_TRUE(result.output.empty()) << offset;
    }
    EXPECT_TRUE(runs().empty());
}

TEST_F(ProviderRunner, ALaunchThatFailsIsALookupFailure) {
    const std::string notExecutable = config.HOME + "/op-not-executable";
    testing::writeFile(notExecutable, "#!/bin/sh\necho value\n", 0644);
    for (const std::string& path : {config.HOME + "/missing-op", notExecutable}) {
        config.FROZEN_OP_PATH = path;
        ProviderExecution result = runProvider({"read", "op://v/i/f"}, "token");
        EXPECT_EQ(result.state, S::lookupFailed) << path;
        expectNoChildLeft();
    }
}

// The child gets exactly its arguments, the six variables and the three standard streams: no
// variable of the caller's and no descriptor the caller left open without close-on-exec.
TEST_F(ProviderRunner, TheChildGetsItsArgumentsTheSixVariablesAndNoOtherDescriptor) {
    ::setenv("SENTREL_TEST_LEAK", "caller", 1);
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 0);
    ProviderExecution result = runProvider({"item", "get", "Prod DB", "--vault", "Ops", "--format", "json"},
                                           "ops_token=with spaces");
    ::close(leaked);
    ::unsetenv("SENTREL_TEST_LEAK");
    EXPECT_EQ(result.state, S::ready);
    EXPECT_EQ(std::string(result.output.view()), "item\nget\nProd DB\n--vault\nOps\n--format\njson\n");
    std::vector<json> recorded = runs();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["argv"], json({"item", "get", "Prod DB", "--vault", "Ops", "--format", "json"}));
    EXPECT_EQ(recorded[0]["environment"], testing::expectedOpEnvironment("ops_token=with spaces"));
    EXPECT_EQ(recorded[0]["descriptors"], json({0, 1, 2}));
}

// Why the daemon resets SIGCHLD at start: ignored, it survives exec, the kernel reaps the child
// itself and its status is lost, so even a run that succeeded cannot be told from a failed one.
TEST_F(ProviderRunner, WithSigchldIgnoredEveryRunFails) {
    testing::ProcessResult ignored = testing::runCaptured([] {
        ::signal(SIGCHLD, SIG_IGN);
        return runProvider({"read", "op://v/i/f"}, "token").state == S::lookupFailed ? 0 : 1;
    });
    EXPECT_EQ(ignored.exitCode, 0);
    EXPECT_EQ(runProvider({"read", "op://v/i/f"}, "token").state, S::ready);
}

// ---------------------------------------------------------------------------------------------
// The text helpers

TEST(ProviderExecutionStateText, EachStateHasItsTextAndOnlyThoseTextsGiveAState) {
    const std::vector<std::pair<S, const char*>> states = {
        {S::ready, "ready"},
        {S::providerTimeout, "provider_timeout"},
        {S::providerOutputTooLarge, "provider_output_too_large"},
        {S::lookupFailed, "lookup_failed"},
    };
    for (const auto& [state, text] : states) {
        EXPECT_EQ(providerExecutionStateText(state), text);
        EXPECT_EQ(providerExecutionStateFromText(text), state) << text;
    }
    for (const char* other : {"", "Ready", "timeout", "lookup failed", "op_binary_changed"}) {
        EXPECT_FALSE(providerExecutionStateFromText(other).has_value()) << other;
    }
}

TEST(ProviderValue, RemovesOneTrailingLineFeedAndNothingElse) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"abc\n", "abc"},
        {"abc\n\n", "abc\n"},
        {"abc\r\n", "abc\r"},
        {" abc ", " abc "},
        {"\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9"},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {"ab\xFF\n", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        std::optional<SecretBytes> value = providerValue(SecretBytes(std::string_view(output)));
        ASSERT_EQ(value.has_value(), expected.has_value()) << "output " << ::testing::PrintToString(output);
        if (value) {
            EXPECT_EQ(std::string(value->view()), *expected) << "output " << ::testing::PrintToString(output);
        }
    }
}

TEST(ProviderErrorMessage, EveryUnderscoreBecomesASpace) {
    EXPECT_EQ(providerErrorMessage("lookup_failed"), "lookup failed");
    EXPECT_EQ(providerErrorMessage("provider_output_too_large"), "provider output too large");
    EXPECT_EQ(providerErrorMessage("op_binary_directory_wrong_owner"), "op binary directory wrong owner");
    EXPECT_EQ(providerErrorMessage(""), "");
}

TEST(OpReferenceSegment, AcceptsPlainNamesAndRefusesWhatCouldReshapeAReference) {
    for (const char* accepted : {"Work Vault", "api-key_2.prod", "a", "Prod DB", "..", " "}) {
        EXPECT_EQ(opReferenceSegment(accepted), std::optional<std::string>(accepted)) << accepted;
    }
    for (const char* refused : {"", "a/b", "name:x", "Caf\xC3\xA9", "tab\there", "q?x", "a#b", "new\nline"}) {
        EXPECT_FALSE(opReferenceSegment(refused).has_value()) << ::testing::PrintToString(std::string(refused));
    }
    EXPECT_FALSE(opReferenceSegment(std::string_view("nul\0x", 5)).has_value());
}

}  // namespace
}  // namespace sentrel
