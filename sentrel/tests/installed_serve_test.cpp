// The installed `sentrel serve` as its user runs it, in the private namespace: its start and its
// record, a second daemon, a killed daemon's socket, an unsafe leftover, a foreign peer, a kernel
// that cannot name socket peers, and a frozen op copy rewritten under it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/tests/support/commands.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/installed_system.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/served_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/system_call_filters.h"
#include "sentrel/trust/code_identity.h"

namespace sentrel {
namespace {

using nlohmann::json;
using namespace sentrel::testing;

// An installed system with a trusted anchor, the signed stand-in op frozen and a policy.
class InstalledServe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(system_.ready()) << system_.problem();
        system_.writeAnchors({testAnchorPublicKeyHex()});
        system_.installFile(fixturePath(SIGNED_OP), "libexec/sentrel/op");
        system_.installFile(fixturePath("peer/frame-peer"), "bin/frame-peer");
        writeFile(system_.usrLocal() + "/etc/sentrel/policy.json", SERVED_POLICY, 0644);
        setOwner(system_.usrLocal() + "/etc/sentrel/policy.json", 0, 0);
    }

    // All of the daemon's paths below derive from the test user's home, and the socket and audit
    // log sit inside this state directory.
    [[nodiscard]] std::string stateDir() const { return system_.home() + "/.sentrel"; }
    [[nodiscard]] std::string socketPath() const { return stateDir() + "/run/sentrel.sock"; }
    [[nodiscard]] std::string auditLog() const { return stateDir() + "/logs/sentrel-audit.jsonl"; }

    // Returns an empty list while no audit log exists yet, as before the first start. Each line is
    // parsed as one JSON object, and json::parse throws on a malformed line.
    [[nodiscard]] std::vector<json> records() const {
        std::vector<json> parsed;
        if (!pathExists(auditLog())) return parsed;
        std::istringstream in(readFile(auditLog()));
        for (std::string line; std::getline(in, line);) parsed.push_back(json::parse(line));
        return parsed;
    }

    // Starts `sentrel serve` (with words after it, which it ignores) and waits for its record.
    std::unique_ptr<ChildProcess> startDaemon() {
        // Counting the records first means that only a record newer than the start signals that
        // this daemon is up. An absent log counts as zero.
        const std::size_t before = records().size();
        auto daemon = std::make_unique<ChildProcess>(system_.options({INSTALLED_SENTREL, "serve", "ignored", "words"}));
        // Polls every 10 ms until GENEROUS_WAIT runs out.
        const auto giveUp = std::chrono::steady_clock::now() + GENEROUS_WAIT;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (records().size() > before) return daemon;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // On timeout the child is finished, with up to one second allowed, so that its standard
        // error can go into the failure. The pointer is still returned so that callers keep one
        // shape.
        ADD_FAILURE() << "no serve_start record: " << daemon->finish(std::chrono::seconds(1)).standardError;
        return daemon;
    }

    InstalledSystem system_;
};

TEST_F(InstalledServe, StartsLockedWithAReadyOpCopyInPrivateDirectoriesOfItsUser) {
    std::unique_ptr<ChildProcess> daemon = startDaemon();
    std::vector<json> started = records();
    ASSERT_EQ(started.size(), 1u);
    // withoutCommonKeys drops the fields every record shares, and what remains must be exactly
    // this start record.
    EXPECT_EQ(withoutCommonKeys(started[0]), json({{"event", "serve_start"}, {"locked", true}, {"op_binary", "ready"},
                                                   {"op_binary_reason", "ready"}, {"provider_ready", true}}));
    // The empty suffix checks the state directory itself, then three subdirectories. The 07777
    // mask also catches setuid, setgid and sticky bits, so 0700 means nothing else is set.
    for (const char* directory : {"", "/secrets", "/run", "/logs"}) {
        const struct stat status = statusOf(stateDir() + directory);
        EXPECT_EQ(status.st_uid, system_.uid()) << directory;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << directory;
    }
    const struct stat socket = statusOf(socketPath());
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_uid, system_.uid());
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
    EXPECT_EQ(statusOf(auditLog()).st_mode & 07777, 0600u);
}

TEST_F(InstalledServe, ASecondDaemonStopsWithSixAndTheFirstServesOn) {
    std::unique_ptr<ChildProcess> first = startDaemon();
    const struct stat before = statusOf(socketPath());
    ProcessResult second = system_.run({INSTALLED_SENTREL, "serve"});
    EXPECT_EQ(second.exitCode, 6);
    EXPECT_EQ(second.standardError, "sentrel: another sentrel is already serving " + socketPath() +
                                        "; refusing to start a second instance\n");
    // The same inode shows that the refused second daemon neither removed nor replaced the first
    // daemon's socket.
    EXPECT_EQ(statusOf(socketPath()).st_ino, before.st_ino);
    // Still only the first daemon's serve_start: the second one wrote no record.
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(InstalledServe, AForeignPeerIsRefusedOnceAndTheDaemonServesOn) {
    std::unique_ptr<ChildProcess> daemon = startDaemon();
    // Two attempts show that a refusal ends only that connection. After attempt n the log holds
    // the start record plus n refusals.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ProcessResult peer = system_.run({"/usr/local/bin/frame-peer", "await", socketPath()});
        EXPECT_EQ(peer.exitCode, 0) << peer.standardError;
        // frame-peer exits 0 after reading the daemon's refusal reply, which it prints as
        // received.
        EXPECT_EQ(peer.standardOutput, "{\"ok\":false,\"error\":\"peer not trusted\"}\n");
        std::vector<json> all = records();
        ASSERT_EQ(all.size(), static_cast<std::size_t>(1 + attempt));
        EXPECT_EQ(all.back()["event"], "connect_refused");
        EXPECT_EQ(all.back()["reason"], "peer_cdhash_mismatch");
        EXPECT_EQ(all.back()["exe_path"], "/usr/local/bin/frame-peer");
        EXPECT_EQ(all.back()["allowed"], false);
    }
}

TEST_F(InstalledServe, AfterKillNineTheNextDaemonRemovesTheStaleSocketAndServes) {
    {
        std::unique_ptr<ChildProcess> killed = startDaemon();
        ::kill(killed->pid(), SIGKILL);
        (void)killed->finish();
    }
    ASSERT_TRUE(pathExists(socketPath()));
    std::unique_ptr<ChildProcess> next = startDaemon();
    std::vector<json> all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["event"], "serve_start");
    // The refusal reply shows that the new daemon is listening on the reused path.
    ProcessResult peer = system_.run({"/usr/local/bin/frame-peer", "await", socketPath()});
    EXPECT_EQ(peer.standardOutput, "{\"ok\":false,\"error\":\"peer not trusted\"}\n") << "the new daemon answers";
}

TEST_F(InstalledServe, ALeftoverThatIsNoSocketStopsTheStartWithFive) {
    {
        std::unique_ptr<ChildProcess> killed = startDaemon();
        ::kill(killed->pid(), SIGKILL);
        (void)killed->finish();
    }
    // The stale socket is swapped for a regular file owned by the user. It must be neither removed
    // nor served over.
    ASSERT_EQ(::unlink(socketPath().c_str()), 0);
    writeFile(socketPath(), "left over", 0600);
    setOwner(socketPath(), system_.uid(), system_.gid());
    ProcessResult result = system_.run({INSTALLED_SENTREL, "serve"});
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: stale socket path is unsafe or could not be removed\n");
    // Unchanged contents show that the refused start left the leftover file in place.
    EXPECT_EQ(readFile(socketPath()), "left over");
}

TEST_F(InstalledServe, AStateDirectoryThatIsALinkStopsTheStartWithFive) {
    makeDirectory(system_.home() + "/elsewhere", 0700);
    setOwner(system_.home() + "/elsewhere", system_.uid(), system_.gid());
    // The state directory becomes a link to a user-owned 0700 directory. The start must refuse to
    // follow it.
    ASSERT_EQ(::symlink((system_.home() + "/elsewhere").c_str(), stateDir().c_str()), 0);
    ProcessResult result = system_.run({INSTALLED_SENTREL, "serve"});
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: private state directory is missing or unprotected\n");
    // The link's target stays empty, so nothing was created through the link.
    EXPECT_EQ(namesIn(system_.home() + "/elsewhere"), std::set<std::string>{});
}

// A kernel without SO_PEERPIDFD (before Linux 6.5), as a seccomp filter makes it look to one
// process: serve, and every command that talks to the daemon, ends at once with one message
// saying what is missing and what is needed, and status 5. A client does so before it connects:
// the daemon beside it sees no connection at all.
TEST_F(InstalledServe, WithoutSocketPeerNamingServeAndEveryClientEndWithOneMessage) {
    const std::string MESSAGE =
        "sentrel: this kernel cannot name the process at the other end of a socket (the socket option "
        "SO_PEERPIDFD is missing); sentrel needs Linux 6.5 or later\n";
    auto underOldKernel = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {INSTALLED_SENTREL};
        argv.insert(argv.end(), words.begin(), words.end());
        ChildOptions options = system_.options(argv);
        // preparedInTurn keeps the system's own prepare step and adds the filter to it, rather
        // than replacing it, so the child still runs as the test user in the namespace.
        options.prepare = preparedInTurn(options.prepare,
                                         refuseSocketOption(SOL_SOCKET, SOCKET_PEER_PROCESS_OPTION, ENOPROTOOPT));
        return runChild(options);
    };

    ProcessResult serve = underOldKernel({"serve"});
    EXPECT_EQ(serve.exitCode, 5);
    EXPECT_EQ(serve.standardError, MESSAGE);
    // No state directory exists after this start, because the fixture creates none before a daemon
    // runs.
    EXPECT_FALSE(pathExists(stateDir())) << "the daemon stopped before it prepared anything";

    // A daemon started without the filter, so that the clients below have something they could
    // reach.
    std::unique_ptr<ChildProcess> daemon = startDaemon();
    const std::vector<std::vector<std::string>> clients = {
        {"status"}, {"lock"}, {"unlock"}, {"get", "api"}, {"meta", "api"},
        {"run", "--profile", "dev", "--", "/bin/true"},
    };
    for (const std::vector<std::string>& words : clients) {
        SCOPED_TRACE(words[0]);
        ProcessResult client = underOldKernel(words);
        EXPECT_EQ(client.exitCode, 5);
        EXPECT_EQ(client.standardError, MESSAGE);
        EXPECT_EQ(client.standardOutput, "");
    }
    // Only the daemon's serve_start is logged, so no refused client wrote a record or connected.
    EXPECT_EQ(records().size(), 1u) << "no client reached the daemon";
    ProcessResult status = system_.run({INSTALLED_SENTREL, "status"});
    EXPECT_EQ(status.exitCode, 0) << "without the filter the same client is served: " << status.standardError;
}

// The frozen op copy rewritten in place as root (`cp` over it keeps the inode) with its size and
// modification time put back: the running daemon no longer takes it for the copy it checked at
// start. status says "changed" and get is refused without running it, until a restart.
TEST(InstalledFrozenCopy, RewrittenInPlaceUnderARunningDaemonIsRefusedUntilRestart) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    ASSERT_EQ(broker.unlock().exitCode, 0);
    // One successful get first, so that op has run and the baseline run count is known.
    ASSERT_EQ(broker.sentrel({"get", "api"}).exitCode, 0);
    const std::size_t runs = broker.opRuns().size();

    // Rewrites one byte of the frozen copy in place, keeping its inode, size and modification
    // time.
    rewriteOneByteInPlace(broker.system().usrLocal() + "/libexec/sentrel/op");
    ProcessResult status = broker.sentrel({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.standardError;
    const json reply = json::parse(status.standardOutput);
    EXPECT_EQ(reply["op_binary"], "changed");
    EXPECT_EQ(reply["op_binary_reason"], "changed");
    ProcessResult got = broker.sentrel({"get", "api"});
    // get is refused with status 4 and the reason "op_binary_changed", and op is not run.
    EXPECT_EQ(got.exitCode, 4);
    EXPECT_EQ(got.standardError, "sentrel: op_binary_changed\n");
    EXPECT_EQ(got.standardOutput, "");
    EXPECT_EQ(broker.opRuns().size(), runs) << "the rewritten copy never ran";

    broker.stopDaemon();
    // Restarting makes the daemon check the copy afresh. Its new start record, the last one in the
    // log, reports the rewritten bytes' signature as invalid.
    broker.startDaemon();
    EXPECT_EQ(broker.auditRecords().back()["op_binary"], "signature_invalid")
        << "a restarted daemon checks the rewritten bytes' signature";
}

}  // namespace
}  // namespace sentrel
