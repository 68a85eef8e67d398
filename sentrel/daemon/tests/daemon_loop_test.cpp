// The daemon end to end: a daemon forked from this (signed) test program serves a temporary
// tree, and the test talks to it through the client exactly as the command line does. The
// daemon's set-up steps and refusals, its loop, and what it leaves in the audit log.
#include "sentrel/daemon/daemon_loop.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/unix_socket_address.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/kernel_state.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/process_memory.h"
#include "sentrel/tests/support/served_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/tied_children.h"
#include "sentrel/tests/support/unix_sockets.h"
#include "sentrel/trust/code_identity.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel {
namespace {

using nlohmann::json;
using namespace sentrel::testing;
using platform::unixSocketAddress;

std::vector<json> eventsOf(const std::vector<json>& records) {
    std::vector<json> events;
    for (const json& record : records) events.push_back(withoutCommonKeys(record));
    return events;
}

// A raw connection to the daemon, for peers that do not follow the protocol.
UniqueFd connectRaw() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::optional<sockaddr_un> address = unixSocketAddress(config.SOCK_PATH);
    if (!fd || !address || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        throw std::runtime_error("cannot connect to the daemon");
    }
    return fd;
}

// Everything the daemon sends before it closes (empty when it closes without a reply).
std::string readToEnd(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent <= 0) return;
        offset += static_cast<std::size_t>(sent);
    }
}

// A table case's name, its letters and digits only.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        std::string name;
        for (const char* c = param.param.name; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
        }
        return name;
    }
};

class DaemonLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
        ASSERT_TRUE(selfCdhash().has_value())
            << "the test program must be signed (the build signs daemon_loop_test after linking)";
    }
};

// ---------------------------------------------------------------------------------------------
// The road of one request

TEST_F(DaemonLoop, AGetTravelsFromTheClientThroughTheDaemonToOpAndBackAudited) {
    ServedTree served;
    served.steer("db", {{"stdout", "s3cr3t-db-value\n"}});
    served.startDaemon();

    json status = served.ask({{"op", "status"}});
    EXPECT_EQ(status, json({{"ok", true}, {"locked", true}, {"served", 0}, {"refused", 0},
                            {"policy_state", "valid"}, {"policy_protected", true}, {"audit_ok", true},
                            {"op_binary", "ready"}, {"op_binary_reason", "ready"}}));
    EXPECT_EQ(served.ask({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), json({{"ok", true}}));
    EXPECT_EQ(served.ask({{"op", "get"}, {"item", "db"}}), json({{"ok", true}, {"value", "s3cr3t-db-value"}}));
    json after = served.ask({{"op", "status"}});
    EXPECT_EQ(after["locked"], false);
    EXPECT_EQ(after["served"], 1);
    EXPECT_EQ(after["refused"], 0);

    const std::vector<json> records = served.auditRecords();
    EXPECT_EQ(eventsOf(records),
              (std::vector<json>{
                  {{"event", "serve_start"}, {"locked", true}, {"op_binary", "ready"}, {"op_binary_reason", "ready"},
                   {"provider_ready", true}},
                  {{"event", "status"}, {"allowed", true}},
                  {{"event", "unlock"}, {"ok", true}, {"allowed", true}},
                  {{"event", "get"}, {"item", "db"}, {"allowed", true}},
                  {{"event", "status"}, {"allowed", true}},
              }));
    // Request records carry the admitted peer: this very program.
    ASSERT_EQ(records.size(), 5u);
    const std::string ownHash = cdhashHex(*config.processCdhash);
    for (std::size_t index = 1; index < records.size(); ++index) {
        EXPECT_EQ(records[index]["cdhash"], ownHash) << index;
        EXPECT_EQ(records[index]["identity_verified"], true) << index;
        EXPECT_EQ(records[index]["exe_path"], std::string(SENTREL_BINARY_DIR) + "/sentrel/daemon_loop_test") << index;
        EXPECT_TRUE(records[index].contains("ts")) << index;
    }
    const std::string log = served.auditText();
    for (const char* secret : {SERVED_TOKEN, SERVED_PASSWORD, "s3cr3t-db-value"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the audit log";
    }

    // op ran once, with exactly the reference and the six variables.
    const std::vector<json> runs = served.opRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({"read", "op://Ops/db/password"}));
    EXPECT_EQ(runs[0]["environment"], testing::expectedOpEnvironment(SERVED_TOKEN));
    // Standard input, output and error, and no descriptor of the daemon's.
    EXPECT_EQ(runs[0]["descriptors"], json({0, 1, 2}));
}

// An ignored SIGCHLD survives exec and would lose every op child's status; the daemon puts the
// default back before it serves.
TEST_F(DaemonLoop, ServesOpValuesEvenWhenItsParentIgnoredSigchld) {
    ServedTree served;
    served.startDaemon([] { ::signal(SIGCHLD, SIG_IGN); });
    ASSERT_EQ(served.ask({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), json({{"ok", true}}));
    // The stand-in prints its arguments by default.
    EXPECT_EQ(served.ask({{"op", "get"}, {"item", "api"}}), json({{"ok", true}, {"value", "read\nop://Ops/api/password"}}));
}

// A record that cannot be written stops secrets for the daemon's life, even once the log is
// mended; only a new daemon serves them again.
TEST_F(DaemonLoop, OnlyARestartClearsABrokenAuditLog) {
    ServedTree served;
    served.steer("db", {{"stdout", "s3cr3t\n"}});
    served.startDaemon();
    ASSERT_EQ(served.ask({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), json({{"ok", true}}));
    const std::string kept = config.AUDIT_LOG + ".kept";
    ASSERT_EQ(::rename(config.AUDIT_LOG.c_str(), kept.c_str()), 0);
    served.breakAuditLog();
    const json refused = {{"ok", false}, {"error", "audit log unwritable; refusing to serve"}};
    EXPECT_EQ(served.ask({{"op", "get"}, {"item", "db"}}), refused);
    removeTree(config.AUDIT_LOG);
    ASSERT_EQ(::rename(kept.c_str(), config.AUDIT_LOG.c_str()), 0);
    EXPECT_EQ(served.ask({{"op", "status"}})["audit_ok"], false);
    EXPECT_EQ(served.ask({{"op", "get"}, {"item", "db"}}), refused);

    served.stopDaemon();
    served.startDaemon();
    EXPECT_EQ(served.ask({{"op", "status"}})["audit_ok"], true);
    ASSERT_EQ(served.ask({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), json({{"ok", true}}));
    EXPECT_EQ(served.ask({{"op", "get"}, {"item", "db"}}), json({{"ok", true}, {"value", "s3cr3t"}}));
}

// Where the memory-lock limit refuses the token's pages, the daemon unlocks all the same and says
// so on its standard error once in its life, when it first happens; replies and records are
// those of any unlock. One page is enough for one copy of the token, not for the second a
// re-unlock holds while the first is still there. The daemon runs without CAP_IPC_LOCK, which
// would pass any limit.
TEST_F(DaemonLoop, AMemoryLockLimitThatRefusesTheTokenIsToldOnceOnStandardErrorAndUnlocksAllTheSame) {
    const std::string notice =
        "sentrel: the memory-lock limit (RLIMIT_MEMLOCK) refused to lock the unlocked token's pages, which may be "
        "written to swap; raise it (ulimit -l, or LimitMEMLOCK= in the user unit) and restart the daemon\n";
    const auto page = static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const struct {
        const char* name;
        rlim_t limit;
        int firstRefusedUnlock;  // counted from 0; -1 for none
    } cases[] = {
        {"a limit of nothing", 0, 0},
        {"a limit of one page", page, 1},
        {"a limit of 16 pages", 16 * page, -1},
    };
    const std::vector<json> steps = {
        {{"op", "unlock"}, {"password", SERVED_PASSWORD}}, {{"op", "unlock"}, {"password", SERVED_PASSWORD}},
        {{"op", "lock"}},
        {{"op", "unlock"}, {"password", SERVED_PASSWORD}}, {{"op", "unlock"}, {"password", SERVED_PASSWORD}},
    };
    for (const auto& limit : cases) {
        SCOPED_TRACE(limit.name);
        ServedTree served;
        served.steer("db", {{"stdout", "s3cr3t-db-value\n"}});
        const std::string daemonErrors = served.tree().root() + "/daemon-errors";
        served.startDaemon([&] {
            const int errors = ::open(daemonErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const rlimit memoryLock{limit.limit, limit.limit};
            if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) _exit(120);
            if (::setrlimit(RLIMIT_MEMLOCK, &memoryLock) != 0 || !dropCapability(CAP_IPC_LOCK)) _exit(121);
        });
        std::vector<json> expectedEvents = {{{"event", "serve_start"}, {"locked", true}, {"op_binary", "ready"},
                                             {"op_binary_reason", "ready"}, {"provider_ready", true}}};
        int unlocks = 0;
        for (std::size_t step = 0; step < steps.size(); ++step) {
            const bool unlock = steps[step]["op"] == "unlock";
            EXPECT_EQ(served.ask(steps[step]), json({{"ok", true}})) << "step " << step;
            expectedEvents.push_back(unlock ? json({{"event", "unlock"}, {"ok", true}, {"allowed", true}})
                                            : json({{"event", "lock"}, {"allowed", true}}));
            if (unlock) ++unlocks;
            const bool told = limit.firstRefusedUnlock >= 0 && unlocks > limit.firstRefusedUnlock;
            EXPECT_EQ(readFile(daemonErrors), told ? notice : "") << "after step " << step;
        }
        EXPECT_EQ(served.ask({{"op", "get"}, {"item", "db"}}), json({{"ok", true}, {"value", "s3cr3t-db-value"}}));
        expectedEvents.push_back({{"event", "get"}, {"item", "db"}, {"allowed", true}});
        EXPECT_EQ(eventsOf(served.auditRecords()), expectedEvents);
    }
}

// ---------------------------------------------------------------------------------------------
// One connection at a time: peers that are refused, and admitted peers that do not follow the
// protocol, never stop the loop

TEST_F(DaemonLoop, AForeignPeerGetsOneRecordAndTheRefusalAndTheLoopGoesOn) {
    ServedTree served;
    served.startDaemon();
    const std::string foreign = fixturePath("peer/frame-peer");
    ProcessResult client = runProgram({foreign, "await", config.SOCK_PATH}, {});
    ASSERT_EQ(client.exitCode, 0) << client.standardError;
    // The refusal is a fixed text, byte for byte, not whatever the daemon's constant says.
    EXPECT_EQ(client.standardOutput, "{\"ok\":false,\"error\":\"peer not trusted\"}\n");
    EXPECT_EQ(client.standardOutput.size(), 39u + 1u);

    std::vector<json> records = served.auditRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["event"], "connect_refused");
    EXPECT_EQ(records[1]["allowed"], false);
    EXPECT_EQ(records[1]["reason"], "peer_cdhash_mismatch");
    EXPECT_EQ(records[1]["exe_path"], foreign);
    // Another program, told apart by its code length before its code was hashed: no hash.
    ASSERT_NE(readFile(foreign).size() - 176, config.processCodeLength.value_or(0));
    EXPECT_EQ(records[1]["cdhash"], "");
    EXPECT_EQ(records[1]["identity_verified"], false);

    EXPECT_EQ(served.ask({{"op", "status"}})["ok"], true);
    EXPECT_EQ(served.auditRecords().size(), 3u);
}

// A same-user peer can make its image claim any code length; hashing 64 GiB would hold the
// loop, and every client behind it, for minutes. The claim alone decides, at once.
TEST_F(DaemonLoop, APeerWhoseImageClaimsGigabytesIsRefusedAtOnceAndASignedClientIsServed) {
    ServedTree served;
    served.startDaemon();
    TempDir images;
    const std::string huge = images / "claims-64-gibibytes";
    writeImageClaimingCodeLength(fixturePath("peer/probe"), huge, std::uint64_t{64} << 30);

    const auto started = std::chrono::steady_clock::now();
    // The probe judges its own image only after it connected; it is killed unfinished.
    ChildProcess peer({{huge, "connect", config.SOCK_PATH}, {"PATH=/usr/bin:/bin"}, "", nullptr});
    const auto giveUp = started + std::chrono::seconds(120);
    while (served.auditRecords().size() < 2 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto refusedAfter = std::chrono::steady_clock::now() - started;
    std::vector<json> records = served.auditRecords();
    ASSERT_EQ(records.size(), 2u) << "no refusal within two minutes";
    EXPECT_EQ(withoutCommonKeys(records[1]),
              json({{"event", "connect_refused"}, {"allowed", false}, {"reason", "peer_cdhash_mismatch"}}));
    EXPECT_EQ(records[1]["exe_path"], huge);
    EXPECT_EQ(records[1]["cdhash"], "");
    EXPECT_LT(refusedAfter, std::chrono::seconds(10)) << "the peer held the loop while its claim was hashed";

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(served.ask({{"op", "status"}})["ok"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
}

struct RawExchange {
    const char* name;
    std::string sent;  // then the write side is shut
    std::string reply;  // "" when the daemon closes without one
    std::vector<json> records;  // the records it adds, common keys left out
};

void PrintTo(const RawExchange& exchange, std::ostream* out) { *out << exchange.name; }

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const json BAD_REQUEST_RECORD = {{"event", "bad_request"}, {"allowed", false}};
const std::string BAD_REQUEST_REPLY = R"({"error":"bad request","ok":false})" "\n";

const std::vector<RawExchange> RAW_EXCHANGES = {
    {"nothing sent", "", "", {}},
    {"no line feed before the end", R"({"op":"status"})", "", {}},
    {"65537 bytes before any line feed", std::string(65537, 'x'), "", {}},
    {"a body that is not UTF-8", "{\"op\":\"st\xFF\"}\n", "", {}},
    {"a lone line feed", "\n", BAD_REQUEST_REPLY, {BAD_REQUEST_RECORD}},
    {"op of another type", R"({"op": 1})" "\n", BAD_REQUEST_REPLY, {BAD_REQUEST_RECORD}},
    {"a top-level array", R"(["op","status"])" "\n", BAD_REQUEST_REPLY, {BAD_REQUEST_RECORD}},
    {"a top-level string", R"("status")" "\n", BAD_REQUEST_REPLY, {BAD_REQUEST_RECORD}},
    {"text that is not JSON", "op=status\n", BAD_REQUEST_REPLY, {BAD_REQUEST_RECORD}},
    {"32768 nested arrays in a full frame", nestedArrays(32768) + "\n", BAD_REQUEST_REPLY, {BAD_REQUEST_RECORD}},
    {"an op in another letter case", R"({"op":"Status"})" "\n", R"({"error":"unknown op","ok":false})" "\n",
     {{{"event", "unknown_op"}, {"allowed", false}}}},
};

class RawPeer : public DaemonLoop, public ::testing::WithParamInterface<RawExchange> {};

TEST_P(RawPeer, GetsItsAnswerOrNoneAndTheDaemonServesOn) {
    const RawExchange& exchange = GetParam();
    ServedTree served;
    served.startDaemon();
    {
        UniqueFd connection = connectRaw();
        sendAll(connection.get(), exchange.sent);
        ::shutdown(connection.get(), SHUT_WR);
        EXPECT_EQ(readToEnd(connection.get()), exchange.reply);
    }
    std::vector<json> records = eventsOf(served.auditRecords());
    records.erase(records.begin());  // serve_start
    EXPECT_EQ(records, exchange.records);
    EXPECT_EQ(served.ask({{"op", "status"}})["ok"], true) << "the daemon stopped serving";
}

INSTANTIATE_TEST_SUITE_P(Exchanges, RawPeer, ::testing::ValuesIn(RAW_EXCHANGES),
                         CaseName());

// CPU time (user and system, in clock ticks) a process has used so far.
long cpuTicksOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    return std::stol(values.at(11)) + std::stol(values.at(12));
}

rlim_t lowestFreeDescriptorOf(pid_t pid) {
    std::set<int> open;
    for (const std::string& name : namesIn("/proc/" + std::to_string(pid) + "/fd")) open.insert(std::stoi(name));
    rlim_t lowest = 0;
    while (open.count(static_cast<int>(lowest)) != 0) ++lowest;
    return lowest;
}

// Out of descriptors, accept fails at once for as long as the shortage lasts: the daemon waits
// between attempts instead of spinning, and serves the waiting peer once it can.
TEST_F(DaemonLoop, RunningOutOfDescriptorsPausesTheLoopUntilItCanAcceptAgain) {
    ServedTree served;
    served.startDaemon();
    const pid_t daemon = served.daemonPid();
    // Its descriptors are counted once it waits in accept: before that (still writing its start
    // record, on a busy machine) it may hold one more for a moment, and the limit would leave it
    // room for a connection and nothing to check the peer with.
    ASSERT_TRUE(waitUntilAccepting(daemon)) << "the daemon never reached its loop";
    rlimit unlimited{};
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, nullptr, &unlimited), 0);
    rlimit exhausted = unlimited;
    // Every new descriptor takes the lowest free number: from there on each one fails, while those
    // already open stay usable.
    exhausted.rlim_cur = lowestFreeDescriptorOf(daemon);
    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &exhausted, nullptr), 0);

    // The accept already waiting holds the descriptor it took before the limit: the peer it
    // brings cannot be checked (no descriptor for that) and is refused. The next accept fails.
    {
        UniqueFd first = connectRaw();
        EXPECT_EQ(readToEnd(first.get()), std::string(PEER_NOT_TRUSTED_REPLY) + "\n");
    }
    UniqueFd connection = connectRaw();
    sendAll(connection.get(), "{\"op\":\"status\"}\n");
    const long ticksBefore = cpuTicksOf(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = cpuTicksOf(daemon) - ticksBefore;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "the daemon spun on a failing accept";

    ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &unlimited, nullptr), 0);
    json reply = json::parse(readToEnd(connection.get()), nullptr, false);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
}

// ---------------------------------------------------------------------------------------------
// Set-up: the private directories, a live or a dead daemon at the socket, unsafe leftovers

ProcessResult serveInProcess() {
    return runCaptured([]() -> int { serveCommand(); });
}

std::string alreadyServing() {
    return "sentrel: another sentrel is already serving " + config.SOCK_PATH +
           "; refusing to start a second instance\n";
}

TEST_F(DaemonLoop, ASecondDaemonStopsWithSixAndLeavesTheFirstOneServing) {
    ServedTree served;
    served.startDaemon();
    const struct stat before = statusOf(config.SOCK_PATH);
    ProcessResult second = serveInProcess();
    EXPECT_EQ(second.exitCode, 6);
    EXPECT_EQ(second.standardError, alreadyServing());
    const struct stat after = statusOf(config.SOCK_PATH);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(served.ask({{"op", "status"}})["ok"], true);
    EXPECT_EQ(eventsOf(served.auditRecords()).front()["event"], "serve_start");
    EXPECT_EQ(served.auditRecords().size(), 2u) << "the second daemon wrote a record";
}

// Without the lock file's help (a listener that is not a daemon), the probe itself finds it live.
TEST_F(DaemonLoop, AnythingAnsweringOnTheSocketStopsTheStartWithSixAndStaysUntouched) {
    ServedTree served;
    ASSERT_TRUE(ensurePrivateDirectory(config.RUN_DIR));
    UniqueFd listener = boundSocket(config.SOCK_PATH, 16);
    const struct stat before = statusOf(config.SOCK_PATH);
    ProcessResult result = serveInProcess();
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_EQ(result.standardError, alreadyServing());
    EXPECT_EQ(statusOf(config.SOCK_PATH).st_ino, before.st_ino);
}

TEST_F(DaemonLoop, AfterAKilledDaemonTheStaleSocketGoesAndTheNextDaemonServes) {
    ServedTree served;
    served.startDaemon();
    served.stopDaemon();
    ASSERT_TRUE(pathExists(config.SOCK_PATH)) << "a killed daemon leaves its socket behind";
    served.startDaemon();
    EXPECT_EQ(modeOf(config.SOCK_PATH), 0600);
    EXPECT_EQ(served.ask({{"op", "status"}})["ok"], true);
    std::vector<json> events = eventsOf(served.auditRecords());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["event"], "serve_start");
    EXPECT_EQ(events[1]["event"], "serve_start");
}

struct UnsafeLeftover {
    const char* name;
    void (*make)(const std::string& path);
};

void PrintTo(const UnsafeLeftover& leftover, std::ostream* out) { *out << leftover.name; }

const std::vector<UnsafeLeftover> UNSAFE_LEFTOVERS = {
    {"regular file", [](const std::string& path) { writeFile(path, "x", 0600); }},
    {"directory", [](const std::string& path) { makeDirectory(path, 0700); }},
    {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    {"another user's socket",
     [](const std::string& path) {
         boundSocket(path, -1).reset();
         setOwner(path, OTHER_UID, OTHER_GID);
     }},
    {"link to a dead socket",
     [](const std::string& path) {
         boundSocket(path + ".target", -1).reset();
         ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
     }},
};

class UnsafeSocketLeftover : public DaemonLoop, public ::testing::WithParamInterface<UnsafeLeftover> {};

TEST_P(UnsafeSocketLeftover, StopsTheStartWithFiveAndIsLeftAlone) {
    ServedTree served;
    ASSERT_TRUE(ensurePrivateDirectory(config.RUN_DIR));
    GetParam().make(config.SOCK_PATH);
    const struct stat before = statusOf(config.SOCK_PATH);
    ProcessResult result = serveInProcess();
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: stale socket path is unsafe or could not be removed\n");
    const struct stat after = statusOf(config.SOCK_PATH);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(served.auditText(), "");
}

INSTANTIATE_TEST_SUITE_P(Leftovers, UnsafeSocketLeftover, ::testing::ValuesIn(UNSAFE_LEFTOVERS),
                         CaseName());

// A live listener whose backlog is full cannot be told from a hung one: nothing is unlinked.
TEST_F(DaemonLoop, AProbeThatTimesOutStopsTheStartWithFive) {
    ServedTree served;
    ASSERT_TRUE(ensurePrivateDirectory(config.RUN_DIR));
    UniqueFd listener = boundSocket(config.SOCK_PATH, 0);
    std::optional<sockaddr_un> address = unixSocketAddress(config.SOCK_PATH);
    std::vector<UniqueFd> queued;
    for (int attempt = 0; attempt < 64; ++attempt) {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) break;
        queued.push_back(std::move(client));
    }
    ProcessResult result = serveInProcess();
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: socket probe was inconclusive; refusing to unlink\n");
    EXPECT_TRUE(pathExists(config.SOCK_PATH));
}

TEST_F(DaemonLoop, ASocketPathOf104BytesStopsTheStartWithFiveBeforeAnySocket) {
    ServedTree served;
    config.SOCK_PATH = config.RUN_DIR + "/" + std::string(104 - config.RUN_DIR.size() - 1, 's');
    ASSERT_EQ(config.SOCK_PATH.size(), 104u);
    ProcessResult result = serveInProcess();
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: socket path is too long or invalid\n");
    EXPECT_EQ(namesIn(config.RUN_DIR), std::set<std::string>{});
}

TEST_F(DaemonLoop, AStateDirectoryThatIsALinkStopsTheStartWithFiveBeforeAnySocket) {
    ServedTree served;
    removeTree(config.STATE_DIR);
    makeDirectory(served.tree().root() + "/elsewhere", 0700);
    ASSERT_EQ(::symlink((served.tree().root() + "/elsewhere").c_str(), config.STATE_DIR.c_str()), 0);
    ProcessResult result = serveInProcess();
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: private state directory is missing or unprotected\n");
    EXPECT_EQ(namesIn(served.tree().root() + "/elsewhere"), std::set<std::string>{});
}

// serve checks its run directory again itself, and its lock file must be a plain file of its own.
TEST_F(DaemonLoop, ServeRefusesAnUnprotectedRunDirectoryOrLockFileBeforeTheSocketPath) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"run directory of another user", [] { setOwner(config.RUN_DIR, OTHER_UID, OTHER_GID); }},
        {"lock file that is a link",
         [] {
             writeFile(config.RUN_DIR + "/target", "", 0600);
             ASSERT_EQ(::symlink((config.RUN_DIR + "/target").c_str(), (config.RUN_DIR + "/sentrel.lock").c_str()), 0);
         }},
        {"lock file of another user",
         [] {
             writeFile(config.RUN_DIR + "/sentrel.lock", "", 0600);
             setOwner(config.RUN_DIR + "/sentrel.lock", OTHER_UID, OTHER_GID);
         }},
    };
    for (const auto& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        ServedTree served;
        prepare();
        boundSocket(config.SOCK_PATH, -1).reset();  // a dead daemon's socket, which must stay
        ProcessResult result = runCaptured([]() -> int {
            Broker broker;
            serve(broker);
        });
        EXPECT_EQ(result.exitCode, 5);
        EXPECT_EQ(result.standardError, "sentrel: run directory is missing or unprotected\n");
        EXPECT_TRUE(pathExists(config.SOCK_PATH));
        EXPECT_EQ(served.auditText(), "");
    }
}

TEST_F(DaemonLoop, AFreshHomeGetsAllFourPrivateDirectoriesAndALooseOneIsTightened) {
    ServedTree served;
    setMode(config.STATE_DIR, 0770);
    removeTree(config.LOG_DIR);
    served.startDaemon();
    for (const std::string* directory : {&config.STATE_DIR, &config.SECRETS_DIR, &config.RUN_DIR, &config.LOG_DIR}) {
        EXPECT_EQ(modeOf(*directory), 0700) << *directory;
    }
}

// ---------------------------------------------------------------------------------------------
// What a daemon that dies leaves behind

// The runs of the token in pages of the process that core dumps leave out (flag "dd").
std::vector<SecretRun> tokenInPagesLeftOutOfDumps(pid_t pid) {
    std::vector<SecretRun> runs = findSecrets(pid, {{"token", SERVED_TOKEN}});
    std::erase_if(runs, [](const SecretRun& run) { return !run.mapping.hasFlag("dd"); });
    return runs;
}

// A crash writes no core file, whatever core limit the daemon was started with, and the token
// it holds lies in pages that even a dump through a core_pattern pipe leaves out.
TEST_F(DaemonLoop, TheDaemonHasNoCoreLimitAndHoldsItsTokenInPagesLeftOutOfDumps) {
    ServedTree served;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
    rlimit raised = saved;
    raised.rlim_cur = raised.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
    served.startDaemon();
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &saved), 0);

    std::ifstream limits("/proc/" + std::to_string(served.daemonPid()) + "/limits");
    std::string line;
    std::string coreLimit;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0) coreLimit = line;
    }
    std::istringstream fields(coreLimit.substr(std::string_view("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << coreLimit;
    EXPECT_EQ(hard, "0") << coreLimit;

    ASSERT_EQ(served.ask({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), json({{"ok", true}}));
    const std::vector<SecretRun> held = tokenInPagesLeftOutOfDumps(served.daemonPid());
    EXPECT_TRUE(std::any_of(held.begin(), held.end(),
                            [](const SecretRun& run) { return run.length == std::strlen(SERVED_TOKEN); }))
        << "the held token must lie whole in pages marked to be left out of dumps; found there:\n"
        << describeRuns(held);
    ASSERT_EQ(served.ask({{"op", "lock"}}), json({{"ok", true}}));
    EXPECT_EQ(describeRuns(tokenInPagesLeftOutOfDumps(served.daemonPid())), "");
}

// However a test ends, the daemon it started ends with it: here a stand-in for the test starts
// one and aborts, with none of its destructors run, as a test that a sanitizer stops does.
TEST_F(DaemonLoop, EndsWithATestThatAborts) {
    const AfterAbort outcome = childAfterItsParentAborts(
        [] {
            auto* served = new ServedTree;
            served->startDaemon();
            return StartedChild{served->daemonPid(), served->tree().root()};
        },
        GENEROUS_WAIT);
    ASSERT_EQ(outcome.problem, "");
    EXPECT_TRUE(outcome.ended) << "the daemon outlived the test that started it";
}

// The direct children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    pid_t child = 0;
    while (list >> child) children.push_back(child);
    return children;
}

// An op run holds the token in its environment; killed outright mid-run, the daemon must not
// leave it running on with the token, past every deadline the daemon would have kept.
TEST_F(DaemonLoop, AnOpStillRunningWhenTheDaemonIsKilledDiesWithIt) {
    ServedTree served;
    served.steer("db", {{"sleep_before", 60}});
    served.startDaemon();
    ASSERT_EQ(served.ask({{"op", "unlock"}, {"password", SERVED_PASSWORD}}), json({{"ok", true}}));
    std::thread asker([&served] { (void)served.ask({{"op", "get"}, {"item", "db"}}); });

    // The stand-in records its run when it starts; by then it is the daemon's one child.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<pid_t> children;
    while (std::chrono::steady_clock::now() < giveUp) {
        children = childrenOf(served.daemonPid());
        if (!served.opRuns().empty() && children.size() == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(served.opRuns().size(), 1u) << "op did not start";
    ASSERT_EQ(children.size(), 1u);
    UniqueFd op(static_cast<int>(::syscall(SYS_pidfd_open, children[0], 0)));
    ASSERT_TRUE(op) << std::strerror(errno);

    served.stopDaemon();
    pollfd exited{op.get(), POLLIN, 0};
    const int gone = ::poll(&exited, 1, 1000);
    if (gone != 1) (void)::syscall(SYS_pidfd_send_signal, op.get(), SIGKILL, nullptr, 0);
    asker.join();
    EXPECT_EQ(gone, 1) << "op outlived the daemon by more than a second";
}

}  // namespace
}  // namespace sentrel
