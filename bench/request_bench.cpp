// What one broker request costs, measured side by side in one run against a daemon forked from
// this (signed) program over a temporary served tree:
//   - the "status" round trip through the client's request(), beside the same round trip to a
//     minimal same-user Unix-socket echo server with no identity checks, pair by pair: p50, p99,
//     their ratio;
//   - the identity check alone (both ends make one per request), and its share of the round trip;
//     the signature check over this image and over the shipped sentrel's, which sets that cost;
//   - a "get" whose stand-in op takes 100 ms beside that op run alone (spawned and waited for), in
//     pairs whose order alternates, until the median of the paired differences is resolved: its
//     distribution-free 95 % interval narrower than half the 1 % target;
//   - the daemon's own CPU time per "get" (its stand-in op returning at once) beside its CPU time
//     per "status", in alternating blocks of 20, from the time the kernel accounts to it: what
//     starting, reading and reaping the op adds to a request on the daemon's side;
//   - what a "get" adds to its op run, piece by piece: the op through the runner alone, the get
//     handled by a broker in this process (no socket, no checks), the policy load, one
//     re-inspection of the frozen op copy (a get makes two) and one audit record.
// Every request reads the peer's whole image on both sides and compares it with its own code.
// This program is compiled and linked like sentrel, but the test support it uses (and GoogleTest
// with it) makes its image larger, so it prints both sizes and the signature check over each:
// the round trips here pay the difference twice, and between two sentrel processes cost less.
//
// Usage (as root, which the root-owned tree needs): request_bench [round trips] [pairs]
//   (defaults 400 and 100; at least 50 pairs, more until resolved, at most 8 times as many)
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/broker.h"
#include "sentrel/daemon/client_request.h"
#include "sentrel/daemon/provider_runner.h"
#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/code_signature.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/unix_socket_address.h"
#include "sentrel/tests/support/served_tree.h"
#include "sentrel/trust/audit.h"
#include "sentrel/trust/policy.h"
#include "sentrel/trust/code_identity.h"

namespace {

using namespace sentrel;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

template <typename Body>
double millisecondsOf(Body&& body) {
    auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "request_bench: %s\n", what.c_str());
    std::exit(1);
}

// The echo server: accepts, reads one frame, sends it back, closes; for ever (killed at the end).
pid_t startEchoServer(const std::string& path) {
    std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        fail("cannot listen at " + path);
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child != 0) return child;
    for (;;) {
        UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
        if (!connection || !configureSocketIO(connection.get())) continue;
        std::optional<std::string> body = readFrame(connection.get(), MAX_REQUEST_BYTES);
        if (body) (void)writeFrame(*body, connection.get(), MAX_RESPONSE_BYTES);
    }
}

// The client side of the round trip without the identity check (what request() adds).
UniqueFd connectTo(const std::string& path) {
    std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!address || !fd || !configureSocketIO(fd.get()) ||
        connectUnixSocket(fd.get(), *address) != UnixSocketConnectResult::connected) {
        fail("cannot connect to " + path);
    }
    return fd;
}

std::string echoRoundTrip(const std::string& path, const std::string& body) {
    UniqueFd fd = connectTo(path);
    if (!writeFrame(body, fd.get(), MAX_REQUEST_BYTES)) fail("echo write");
    std::optional<std::string> reply = readFrame(fd.get(), MAX_RESPONSE_BYTES, CLIENT_RESPONSE_TIMEOUT_SECONDS);
    if (!reply) fail("echo read");
    return *reply;
}

// The stand-in op run alone, as the runner would start it, without anything of the broker.
void runOpAlone(const std::vector<std::string>& arguments) {
    std::vector<std::string> strings{config.FROZEN_OP_PATH};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (const auto& [name, value] : providerEnvironment(testing::SERVED_TOKEN)) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, config.FROZEN_OP_PATH.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        fail("cannot start the stand-in op");
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
}

// The CPU time (user and system) the kernel has accounted to a process's main thread so far, in
// milliseconds, from its nanosecond count: the clock ticks of /proc/<pid>/stat are too coarse for
// one request. The daemon has no other thread.
double cpuMillisecondsOf(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long nanoseconds = 0;
    if (!(schedstat >> nanoseconds)) fail("cannot read the daemon's CPU time from /proc/" + std::to_string(pid));
    return static_cast<double>(nanoseconds) / 1e6;
}

void printRow(const char* what, const std::vector<double>& milliseconds) {
    std::printf("  %-38s p50 %9.3f ms   p99 %9.3f ms   (n=%zu)\n", what, percentile(milliseconds, 0.5),
                percentile(milliseconds, 0.99), milliseconds.size());
}

std::optional<std::uintmax_t> fileSize(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::uintmax_t>(status.st_size);
}

// The median of paired differences with its distribution-free 95 % interval: the order
// statistics around the median that a sign test puts 1.96 standard deviations away.
struct MedianInterval {
    double median;
    double low;
    double high;
};

MedianInterval medianWithInterval(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const double n = static_cast<double>(values.size());
    const double reach = 1.96 * std::sqrt(n) / 2.0;
    const auto rank = [&](double position) {
        return values[static_cast<std::size_t>(std::clamp(position, 0.0, n - 1.0))];
    };
    return {percentile(values, 0.5), rank(std::floor((n - 1.0) / 2.0 - reach)), rank(std::ceil((n - 1.0) / 2.0 + reach))};
}

int run(int roundTrips, int minimumPairs) {
    testing::ServedTree served;
    if (!config.processCdhash) fail("this program is not signed (the build signs it after linking)");
    const std::string sentrelPath = std::string(SENTREL_BINARY_DIR) + "/sentrel/sentrel";
    const std::optional<std::uintmax_t> ownSize = fileSize("/proc/self/exe");
    const std::optional<std::uintmax_t> sentrelSize = fileSize(sentrelPath);
    if (!ownSize || !sentrelSize) fail("cannot read the sizes of this image and of " + sentrelPath);
    served.steer("db", {{"stdout", "bench-value\n"}, {"sleep_before", 0.1}});
    served.steer("api", {{"stdout", "bench-value\n"}});
    const std::string echoPath = served.tree().root() + "/echo.sock";
    const pid_t echo = startEchoServer(echoPath);
    served.startDaemon();
    nlohmann::json unlocked = served.ask({{"op", "unlock"}, {"password", testing::SERVED_PASSWORD}});
    if (unlocked != nlohmann::json({{"ok", true}})) fail("unlock failed: " + unlocked.dump());

    const std::string statusRequest = R"({"op":"status"})";
    std::vector<double> status, baseline, identity;
    for (int i = 0; i < roundTrips; ++i) {
        // Alternating, so that drift and warm-up fall on both sides alike.
        baseline.push_back(millisecondsOf([&] { (void)echoRoundTrip(echoPath, statusRequest); }));
        status.push_back(millisecondsOf([&] {
            if (!request(statusRequest)) fail("status request failed");
        }));
        UniqueFd fd = connectTo(echoPath);
        identity.push_back(millisecondsOf([&] {
            if (!resolvePeerIdentity(fd.get()).admitted()) fail("the echo server (this program) was not admitted");
        }));
    }

    // The part of a check that grows with the image: the signature check of a whole file whose
    // code is compared with a known copy of itself (as admission compares a peer running this
    // program's code with its own), here for this program and for the shipped sentrel.
    const std::optional<std::pair<platform::CodeSignature, platform::KnownCode>> ownCode =
        platform::validatedCodeOf("/proc/self/exe");
    const std::optional<std::pair<platform::CodeSignature, platform::KnownCode>> sentrelCode =
        platform::validatedCodeOf(sentrelPath);
    if (!ownCode || !sentrelCode) fail("this program or the signed sentrel carries no valid signature");
    auto comparedCheck = [](const std::string& path, const platform::KnownCode& known) {
        UniqueFd image(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!image || !platform::validatedDescriptorSignature(image.get(), std::nullopt, &known)) {
            fail("a signature check against the image's own code failed");
        }
    };
    std::vector<double> ownImage, sentrelImage;
    for (int i = 0; i < roundTrips; ++i) {
        ownImage.push_back(millisecondsOf([&] { comparedCheck("/proc/self/exe", ownCode->second); }));
        sentrelImage.push_back(millisecondsOf([&] { comparedCheck(sentrelPath, sentrelCode->second); }));
    }

    // A get beside its op alone, in pairs whose order alternates, so that neither side always
    // runs on the cache or the scheduler state the other left.
    const std::string getRequest = R"({"op":"get","item":"db"})";
    const std::vector<std::string> opArguments = {"read", "op://Ops/db/password"};
    std::vector<double> get, opAlone, difference;
    const auto onePair = [&](bool getFirst) {
        double getTime = 0, opTime = 0;
        const auto timeGet = [&] {
            getTime = millisecondsOf([&] {
                if (!request(getRequest)) fail("get request failed");
            });
        };
        const auto timeOp = [&] { opTime = millisecondsOf([&] { runOpAlone(opArguments); }); };
        if (getFirst) {
            timeGet();
            timeOp();
        } else {
            timeOp();
            timeGet();
        }
        get.push_back(getTime);
        opAlone.push_back(opTime);
        difference.push_back(getTime - opTime);
    };
    // Resolved: the interval is narrower than half the target (1 % of the op's median).
    const auto resolved = [&] {
        const MedianInterval interval = medianWithInterval(difference);
        return interval.high - interval.low <= 0.005 * percentile(opAlone, 0.5);
    };
    const int pairLimit = 8 * minimumPairs;
    for (int i = 0; i < pairLimit && (i < minimumPairs || !resolved()); ++i) onePair(i % 2 == 0);

    // The daemon's CPU time per request: gets of an item whose op returns at once and statuses, in
    // blocks of one kind whose kinds alternate. Each request's share runs from the reading before
    // it to the reading before the next, so that what the daemon still does after its reply
    // counts with it; the blocks keep what a get leaves for later (copy-on-write faults after a
    // fork, say) on the gets, bar the first status of a block, which the median passes over.
    const std::string quickGetRequest = R"({"op":"get","item":"api"})";
    constexpr int DAEMON_CPU_BLOCK = 20;
    std::vector<double> daemonStatus, daemonGet;
    double reading = cpuMillisecondsOf(served.daemonPid());
    const auto daemonShare = [&](std::vector<double>& shares) {
        const double next = cpuMillisecondsOf(served.daemonPid());
        shares.push_back(next - reading);
        reading = next;
    };
    for (int done = 0; done < roundTrips; done += DAEMON_CPU_BLOCK) {
        for (int i = done; i < std::min(roundTrips, done + DAEMON_CPU_BLOCK); ++i) {
            if (!request(statusRequest)) fail("status request failed");
            daemonShare(daemonStatus);
        }
        for (int i = done; i < std::min(roundTrips, done + DAEMON_CPU_BLOCK); ++i) {
            if (!request(quickGetRequest)) fail("get request failed");
            daemonShare(daemonGet);
        }
    }

    Broker local;
    if (!local.unlock(testing::SERVED_PASSWORD)) fail("local unlock");
    const PeerIdentity self("/bench", "00", true);
    std::vector<double> runner, handled, policyLoad, opInspection, auditRecord;
    // Each of these runs the 100 ms op too; a few show where the time goes.
    for (int i = 0; i < 20; ++i) {
        handled.push_back(millisecondsOf([&] { (void)local.handle(getRequest, self); }));
        runner.push_back(millisecondsOf([&] { (void)runProvider(opArguments, testing::SERVED_TOKEN); }));
    }
    for (int i = 0; i < roundTrips; ++i) {
        policyLoad.push_back(millisecondsOf([] { (void)loadPolicy(); }));
        opInspection.push_back(millisecondsOf([&] { (void)local.opBinaryStatus(); }));
        auditRecord.push_back(millisecondsOf([] { (void)audit({{"event", "bench"}, {"allowed", true}}); }));
    }
    served.stopDaemon();
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);

    const double statusP50 = percentile(status, 0.5);
    const double baselineP50 = percentile(baseline, 0.5);
    const double identityP50 = percentile(identity, 0.5);
    std::printf("request_bench: both ends run this image, signed, %ju bytes; the signed sentrel is %ju bytes\n",
                *ownSize, *sentrelSize);
    printRow("status round trip (request())", status);
    printRow("echo round trip (no identity)", baseline);
    printRow("one identity check", identity);
    std::printf("  status / echo: p50 %.2fx, p99 %.2fx (target: p50 at most 10x)\n", statusP50 / baselineP50,
                percentile(status, 0.99) / percentile(baseline, 0.99));
    // The client checks the daemon while the daemon checks the client, so the two overlap.
    std::printf("  one identity check: %.1f%% of the status round trip (both sides make one, at the same time)\n",
                100.0 * identityP50 / statusP50);
    printRow("signature check against its code, this image", ownImage);
    printRow("the same, the signed sentrel", sentrelImage);
    // Both ends check this image at the same time, so between two sentrel processes a round trip
    // is shorter by about one difference of the two signature checks: an estimate, not a reading.
    const double imageSurplus = percentile(ownImage, 0.5) - percentile(sentrelImage, 0.5);
    std::printf("  status / echo with the signed sentrel's image at both ends (estimate: status p50 less %.3f ms): "
                "%.2fx\n",
                imageSurplus, (statusP50 - imageSurplus) / baselineP50);
    printRow("daemon CPU per status", daemonStatus);
    printRow("daemon CPU per get (op returns at once)", daemonGet);
    std::printf("  daemon CPU get / status: p50 %.2fx\n", percentile(daemonGet, 0.5) / percentile(daemonStatus, 0.5));
    printRow("get with a 100 ms op (paired)", get);
    printRow("that op alone (paired)", opAlone);
    printRow("get minus op, pair by pair", difference);
    printRow("that op through the runner", runner);
    printRow("that get handled in this process", handled);
    printRow("policy load (one per get)", policyLoad);
    printRow("op copy re-inspection (two per get)", opInspection);
    printRow("audit record (one per get)", auditRecord);
    const double opP50 = percentile(opAlone, 0.5);
    const MedianInterval added = medianWithInterval(difference);
    std::printf("  get over op alone: median of %zu paired differences %+.3f ms = %+.2f%% of the op's p50 "
                "(95%% interval %+.2f%% to %+.2f%%; target: at most +1%%)\n",
                difference.size(), added.median, 100.0 * added.median / opP50, 100.0 * added.low / opP50,
                100.0 * added.high / opP50);
    std::printf("  the same with the signed sentrel's image at both ends (estimate: less %.3f ms): %+.2f%%\n",
                imageSurplus, 100.0 * (added.median - imageSurplus) / opP50);
    if (!resolved()) std::printf("  (not resolved within %d pairs: the interval is wider than 0.5%%)\n", pairLimit);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int roundTrips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const int pairs = argc > 2 ? std::max(50, std::atoi(argv[2])) : 100;
    if (geteuid() != 0) fail("needs root (it builds a root-owned temporary tree)");
    try {
        return run(roundTrips, pairs);
    } catch (const std::exception& error) {
        fail(error.what());
    }
}
