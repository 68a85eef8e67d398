// What an installed daemon, run by its user, leaves of an op run: the stand-in op starts a process
// that keeps the token in its environment and the output pipe open (a background child, one
// that calls setsid, one that a double fork reparents away). After a run that succeeds, one
// stopped at the deadline, one stopped at the output cap, and one whose daemon is killed
// mid-run, no process holding the token is left, and a run that succeeds is answered as soon as
// op exits.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/provider_runner.h"
#include "sentrel/platform/deadlines.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/commands.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/environment_holders.h"
#include "sentrel/tests/support/process_memory.h"

namespace sentrel {
namespace {

using nlohmann::json;
using namespace sentrel::testing;
using platform::monotonicSeconds;

const std::vector<std::string> EVERY_DESCENDANT = {"child", "setsid", "double_fork"};

// An installed broker, unlocked, whose stand-in op answers "api" as told after starting the
// given descendants, with a token of its own (so that tests running at once never see each
// other's processes).
struct BrokerWithDescendants {
    std::string token = randomAlphanumeric(40);
    InstalledBroker broker;

    BrokerWithDescendants(json answer, const std::vector<std::string>& descendants)
        : broker(setupFor(token, std::move(answer), descendants)) {}

    static BrokerSetup setupFor(const std::string& token, json answer, const std::vector<std::string>& descendants) {
        BrokerSetup setup;
        setup.token = token;
        setup.alsoAllowed = {};
        answer["descendants"] = descendants;
        setup.answers = {{"api", answer}};
        return setup;
    }
};

struct RunCase {
    const char* name;
    json answer;
    std::vector<std::string> descendants;
    int exitCode;
    std::string printed;  // on standard output for success, else what standard error says
    double atLeast;
    double below;
};

class InstalledOpRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(InstalledOpRun, LeavesNoProcessHoldingTheToken) {
    const RunCase& item = GetParam();
    BrokerWithDescendants served(item.answer, item.descendants);
    ASSERT_TRUE(served.broker.ready()) << served.broker.problem();
    served.broker.startDaemon();
    ASSERT_EQ(served.broker.unlock().exitCode, 0);

    const double start = monotonicSeconds();
    ProcessResult got = served.broker.sentrel({"get", "api"});
    const double elapsed = secondsSince(start);
    EXPECT_EQ(got.exitCode, item.exitCode) << got.standardError;
    if (item.exitCode == 0) {
        EXPECT_EQ(got.standardOutput, item.printed);
    } else {
        EXPECT_NE(got.standardError.find(item.printed), std::string::npos) << got.standardError;
    }
    EXPECT_GE(elapsed, item.atLeast);
    EXPECT_LT(elapsed, item.below + SCHEDULING_ROOM_SECONDS);
    ASSERT_EQ(served.broker.opRuns().size(), 1u);

    const std::vector<pid_t> left = endHoldersLeftAfterWaiting(served.token);
    EXPECT_TRUE(left.empty()) << "left running: " << describeProcesses(left);
}

const json STALLS = {{"sleep_before", 60}};
const json FLOODS = {{"stdout", "v"}, {"repeat", 4194306}, {"sleep_after", 60}};

INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledOpRun,
    ::testing::Values(
        // Answered at once although each descendant holds the output open for a minute.
        RunCase{"success_child", {{"stdout", "the value\n"}}, {"child"}, 0, "the value\n", 0, 1},
        RunCase{"success_setsid", {{"stdout", "the value\n"}}, {"setsid"}, 0, "the value\n", 0, 1},
        RunCase{"success_double_fork", {{"stdout", "the value\n"}}, {"double_fork"}, 0, "the value\n", 0, 1},
        RunCase{"deadline", STALLS, EVERY_DESCENDANT, 4, "provider timeout", PROVIDER_TIMEOUT_SECONDS,
                PROVIDER_TIMEOUT_SECONDS + 1},
        RunCase{"output_cap_child", FLOODS, {"child"}, 4, "provider output too large", 0, 5},
        RunCase{"output_cap_setsid", FLOODS, {"setsid"}, 4, "provider output too large", 0, 5},
        RunCase{"output_cap_double_fork", FLOODS, {"double_fork"}, 4, "provider output too large", 0, 5}),
    [](const auto& instance) { return std::string(instance.param.name); });

class InstalledDaemonKilledMidRun : public ::testing::TestWithParam<std::string> {};

// A daemon killed outright (kill -9) while op runs takes op and everything op started with it.
// This rests on the kernel giving the daemon's user a user and PID namespace for each run.
TEST_P(InstalledDaemonKilledMidRun, LeavesNoProcessHoldingTheToken) {
    BrokerWithDescendants served(STALLS, {GetParam()});
    ASSERT_TRUE(served.broker.ready()) << served.broker.problem();
    ProcessResult namespaces =
        served.broker.system().run({"/usr/bin/unshare", "--user", "--pid", "--fork", "/bin/true"});
    ASSERT_EQ(namespaces.exitCode, 0)
        << "this kernel refuses the test user a user and PID namespace (kernel.unprivileged_userns_clone, "
           "kernel.apparmor_restrict_unprivileged_userns, user.max_user_namespaces): then the daemon's death leaves "
           "what op started running. "
        << namespaces.standardError;
    served.broker.startDaemon();
    ASSERT_EQ(served.broker.unlock().exitCode, 0);

    ChildProcess client(served.broker.system().options({INSTALLED_SENTREL, "get", "api"}));
    // op and its descendant, once op has recorded its run.
    const bool started = waitUntil([&] { return served.broker.opRuns().size() == 1; }) &&
                         waitForHolderCount(served.token, [](std::size_t count) { return count >= 2; });
    const pid_t daemon = served.broker.daemonPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    served.broker.stopDaemon();
    (void)client.finish();
    ASSERT_TRUE(started) << "op did not start its descendant: " << describeProcesses(environmentHolders(served.token));

    const std::vector<pid_t> left = endHoldersLeftAfterWaiting(served.token);
    EXPECT_TRUE(left.empty()) << "left running: " << describeProcesses(left);
}

INSTANTIATE_TEST_SUITE_P(Descendants, InstalledDaemonKilledMidRun, ::testing::ValuesIn(EVERY_DESCENDANT),
                         [](const auto& instance) { return instance.param; });

}  // namespace
}  // namespace sentrel
