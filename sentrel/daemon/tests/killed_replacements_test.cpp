// provision, allow and upgrade-op killed at each of their link, rename, unlink and fsync calls in
// turn, as their users run them on an installed broker: the file each one replaces is usable at
// once (the daemon unlocks with the password of the token file that is there and hands op that
// token; it loads the policy as valid, with the old or the new allow-list; a daemon started now
// finds the frozen op ready), and the next run of the same command succeeds and leaves one backup
// of the policy and of the frozen op, none of the token file, and no temporary file of any form.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/tests/support/commands.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/system_call_kills.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

// How a command line is run: as it is, traced into a log, or killed at a point.
using Wrap = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

const Wrap AS_IT_IS = [](const std::vector<std::string>& argv) { return argv; };

Wrap tracing(const std::string& log) {
    return [log](const std::vector<std::string>& argv) { return tracedInto(log, argv); };
}

Wrap killing(const KillPoint& point) {
    return [point](const std::vector<std::string>& argv) { return killedAt(point, argv); };
}

// The kill points of one run of the command, traced into log: the run must succeed, and reach
// every kind of step the replacement has, or the table would test less than it seems to.
std::vector<KillPoint> killPointsOfOneRun(const std::string& log, const std::function<int(const Wrap&)>& exitOf,
                                          const std::set<std::string>& calls) {
    EXPECT_EQ(exitOf(tracing(log)), 0) << "the traced run";
    std::vector<KillPoint> points = killPointsIn(log);
    std::set<std::string> reached;
    for (const KillPoint& point : points) reached.insert(point.call);
    for (const std::string& call : calls) EXPECT_TRUE(reached.count(call)) << "no " << call << " call was traced";
    return points;
}

json replyOf(const ProcessResult& result) { return json::parse(result.standardOutput, nullptr, false); }

// What a daemon started just now says of the policy and of the frozen op.
json freshStatus(InstalledBroker& broker) {
    broker.stopDaemon();
    broker.startDaemon();
    return replyOf(broker.sentrel({"status"}));
}

std::set<std::string> itemsOf(const std::string& policyText) {
    json policy = json::parse(policyText, nullptr, false);
    if (!policy.is_object() || !policy.contains("items")) return {};
    return policy["items"].get<std::set<std::string>>();
}

TEST(KilledReplacement, TheTokenFileAlwaysUnlocksAndTheNextProvisionLeavesNoBackup) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    const InstalledSystem& system = broker.system();
    const std::string secrets = system.home() + "/.sentrel/secrets";
    const std::string master = secrets + "/master.enc";
    auto provision = [&](const Wrap& wrap, const std::string& token, const std::string& password) {
        return provisionAtTerminal(system, token + "\n", password, password, wrap({INSTALLED_SENTREL, "provision"}));
    };

    const std::vector<KillPoint> points = killPointsOfOneRun(
        system.home() + "/provision.trace",
        [&](const Wrap& wrap) { return provision(wrap, "ops_traced", "traced pw").exitCode; },
        {"rename", "renameat", "unlink", "fsync"});

    std::string token = "ops_traced";
    std::string password = "traced pw";
    broker.startDaemon();
    for (const KillPoint& point : points) {
        SCOPED_TRACE(describe(point));
        const std::string before = readFile(master);
        const std::string newToken = "ops_token_" + describe(point);
        const std::string newPassword = "pw " + describe(point);
        TerminalResult killed = provision(killing(point), newToken, newPassword);
        EXPECT_EQ(killed.terminatingSignal, SIGKILL) << killed.standardError;

        // At once: one file with one link, the previous or the new one, and it unlocks with its
        // own password and gives op its own token.
        const bool replaced = readFile(master) != before;
        struct stat status = statusOf(master);
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        TerminalResult unlocked = broker.unlock(replaced ? newPassword : password);
        EXPECT_EQ(unlocked.exitCode, 0) << unlocked.standardOutput << unlocked.standardError;
        EXPECT_EQ(json::parse(unlocked.standardOutput, nullptr, false).value("ok", false), true)
            << unlocked.standardOutput;
        ProcessResult fetched = broker.sentrel({"get", "api"});
        EXPECT_EQ(fetched.exitCode, 0) << fetched.standardError;
        ASSERT_FALSE(broker.opRuns().empty());
        EXPECT_EQ(broker.opRuns().back()["environment"].value("OP_SERVICE_ACCOUNT_TOKEN", ""),
                  replaced ? newToken : token);
        EXPECT_EQ(broker.sentrel({"lock"}).exitCode, 0);

        // The next provision succeeds and leaves the token file alone in its directory.
        TerminalResult again = provision(AS_IT_IS, newToken, newPassword);
        EXPECT_EQ(again.exitCode, 0) << again.standardError;
        EXPECT_EQ(namesIn(secrets), std::set<std::string>{"master.enc"});
        token = newToken;
        password = newPassword;
    }
    TerminalResult last = broker.unlock(password);
    EXPECT_EQ(json::parse(last.standardOutput, nullptr, false).value("ok", false), true) << last.standardOutput;
}

TEST(KilledReplacement, ThePolicyIsAlwaysValidAndTheNextAllowLeavesOneBackup) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    const InstalledSystem& system = broker.system();
    const std::string directory = system.usrLocal() + "/etc/sentrel";
    const std::string policy = directory + "/policy.json";
    auto allow = [&](const Wrap& wrap, const std::string& item) {
        return system.run(wrap({INSTALLED_SENTREL, "allow", item}), RunAs::root);
    };

    // Past the setup's one allow there is a backup already, which the traced run replaces.
    const std::vector<KillPoint> points = killPointsOfOneRun(
        system.root() + "/allow.trace", [&](const Wrap& wrap) { return allow(wrap, "traced").exitCode; },
        {"renameat", "unlinkat", "fsync"});

    broker.startDaemon();
    for (const KillPoint& point : points) {
        SCOPED_TRACE(describe(point));
        const std::string item = "item-" + describe(point);
        const std::string before = readFile(policy);
        std::set<std::string> newItems = itemsOf(before);
        newItems.insert(item);
        ProcessResult killed = allow(killing(point), item);
        EXPECT_EQ(killed.terminatingSignal, SIGKILL) << killed.standardError;

        // At once: the daemon loads it as valid, and it is the previous file or the new one.
        EXPECT_EQ(replyOf(broker.sentrel({"status"})).value("policy_state", ""), "valid");
        const std::string now = readFile(policy);
        EXPECT_TRUE(now == before || itemsOf(now) == newItems) << now;
        EXPECT_EQ(statusOf(policy).st_nlink, 1u);

        // The next allow of the same item succeeds; one backup stays, the file as it was before.
        ProcessResult again = allow(AS_IT_IS, item);
        EXPECT_EQ(again.exitCode, 0) << again.standardError;
        EXPECT_TRUE(again.standardOutput == "policy updated: item_allowed\n" ||
                    again.standardOutput == "policy updated: item_already_allowed\n")
            << again.standardOutput;
        EXPECT_EQ(itemsOf(readFile(policy)), newItems);
        std::vector<std::string> backups = namesStartingWith(directory, ".policy.json.previous.");
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(readFile(directory + "/" + backups[0]), before);
        EXPECT_TRUE(namesStartingWith(directory, ".policy.json.sentrel-tmp-").empty());
        EXPECT_TRUE(namesStartingWith(directory, ".policy.json.previous-stage.").empty());
        EXPECT_EQ(replyOf(broker.sentrel({"status"})).value("policy_state", ""), "valid");
    }
}

TEST(KilledReplacement, TheFrozenOpIsAlwaysReadyAndTheNextUpgradeLeavesOneBackup) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    const InstalledSystem& system = broker.system();
    const std::string directory = system.usrLocal() + "/libexec/sentrel";
    const std::string frozen = directory + "/op";
    auto upgrade = [&](const Wrap& wrap) {
        return system.run(wrap({INSTALLED_SENTREL, "upgrade-op", "--source", "/usr/local/bin/op", "--privileged"}),
                          RunAs::root);
    };

    // The setup froze a first copy; a second upgrade leaves a backup of it, which the traced run
    // replaces with its own.
    ASSERT_EQ(upgrade(AS_IT_IS).exitCode, 0);
    const std::vector<KillPoint> points =
        killPointsOfOneRun(system.root() + "/upgrade.trace", [&](const Wrap& wrap) { return upgrade(wrap).exitCode; },
                           {"rename", "renameat", "unlinkat", "fsync"});

    const std::string signedOp = readFile(fixturePath("op/signed"));
    for (const KillPoint& point : points) {
        SCOPED_TRACE(describe(point));
        ProcessResult killed = upgrade(killing(point));
        EXPECT_EQ(killed.terminatingSignal, SIGKILL) << killed.standardError;

        // At once: a whole copy with one link, which a daemon started now finds ready.
        EXPECT_EQ(statusOf(frozen).st_nlink, 1u);
        EXPECT_EQ(readFile(frozen), signedOp);
        EXPECT_EQ(freshStatus(broker).value("op_binary", ""), "ready");

        // The next upgrade succeeds; one backup stays and no staged copy or backup stage file.
        ProcessResult again = upgrade(AS_IT_IS);
        EXPECT_EQ(again.exitCode, 0) << again.standardError;
        EXPECT_EQ(namesStartingWith(directory, ".op.previous.").size(), 1u);
        EXPECT_TRUE(namesStartingWith(directory, ".op.freeze.").empty());
        EXPECT_TRUE(namesStartingWith(directory, ".op.previous-stage.").empty());
        EXPECT_EQ(freshStatus(broker).value("op_binary", ""), "ready");
    }
}

}  // namespace
}  // namespace sentrel
