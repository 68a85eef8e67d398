// The client's one request and its check of the daemon: admission against real signed, unsigned,
// differently built and foreign-user listeners, and the transport around it.
#include "sentrel/daemon/client_request.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/deadlines.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/unix_sockets.h"

namespace sentrel {
namespace {

using platform::monotonicSeconds;
using testing::boundSocket;
using testing::SCHEDULING_ROOM_SECONDS;
using testing::secondsSince;
using testing::TempDir;
using testing::TRUNCATED_MILLISECOND;

// How long the client waits for a socket file to appear: 25 steps of 0.2 s.
constexpr double SOCKET_FILE_WAIT_SECONDS = 5.0;

Configuration configurationWithSocket(const TempDir& dir, const std::string& socketPath) {
    Configuration c = testing::configurationUnder(dir.path(), dir / "home");
    c.SOCK_PATH = socketPath;
    return c;
}

// A daemon stand-in on a thread of this process: accepts one connection, takes every byte the
// client sends up to its first line feed or the end of stream, then answers with reply exactly
// as given (raw bytes, so that broken replies can be sent) and closes. With a delay it answers
// only after that long, or as soon as the client has hung up.
class ThreadListener {
public:
    ThreadListener(const std::string& path, std::string reply,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : listener_(boundSocket(path, 16)) {
        thread_ = std::thread([this, reply = std::move(reply), delay] {
            pollfd waiting{listener_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 10000) != 1) return;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) return;
            char buffer[65536];
            for (;;) {
                pollfd readable{connection.get(), POLLIN, 0};
                if (::poll(&readable, 1, 10000) != 1) break;
                ssize_t count = ::recv(connection.get(), buffer, sizeof buffer, 0);
                if (count <= 0) break;
                received_.append(buffer, static_cast<std::size_t>(count));
                if (received_.find('\n') != std::string::npos) break;
            }
            if (delay.count() > 0) {
                pollfd hangUp{connection.get(), POLLIN, 0};
                (void)::poll(&hangUp, 1, static_cast<int>(delay.count()));
            }
            std::string_view rest = reply;
            while (!rest.empty()) {
                ssize_t sent = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(sent));
            }
        });
    }
    ~ThreadListener() { join(); }

    // Everything the client sent; call once the client is done.
    const std::string& received() {
        join();
        return received_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    UniqueFd listener_;
    std::string received_;
    std::thread thread_;
};

// What fn writes on standard error (descriptor 2, where err writes).
template <typename Fn>
std::string standardErrorOf(Fn fn) {
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) throw std::runtime_error("tmpfile");
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    fn();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string written;
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) written.push_back(static_cast<char>(c));
    std::fclose(capture);
    return written;
}

// ---------------------------------------------------------------------------------------------
// The request over the transport (daemon identity not checked, so a listener of this process
// can stand in for the daemon)

TEST(Request, SendsOneFrameAndReturnsOnlyTheReplyBeforeItsLineFeed) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "d.sock"));
    ThreadListener daemon(config.SOCK_PATH, "{\"ok\":true}\n{\"more\":1}\n");
    std::optional<std::string> reply = request(R"({"op":"status"})", false);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, R"({"ok":true})");
    EXPECT_EQ(daemon.received(), "{\"op\":\"status\"}\n");
}

TEST(Request, BodyOfExactlyTheRequestLimitIsSentWhole) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "d.sock"));
    ThreadListener daemon(config.SOCK_PATH, "{}\n");
    std::string body(MAX_REQUEST_BYTES, 'r');
    EXPECT_EQ(request(body, false), std::optional<std::string>("{}"));
    EXPECT_EQ(daemon.received(), body + "\n");
}

TEST(Request, BodyOneByteOverTheRequestLimitSendsNothing) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "d.sock"));
    ThreadListener daemon(config.SOCK_PATH, "{}\n");
    EXPECT_FALSE(request(std::string(MAX_REQUEST_BYTES + 1, 'r'), false).has_value());
    EXPECT_EQ(daemon.received().size(), 0U);
}

TEST(Request, BrokenRepliesGiveNothing) {
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"not UTF-8", "{\"value\":\"\xC3\x28\"}\n"},
        {"an encoded surrogate", "{\"value\":\"\xED\xA0\x80\"}\n"},
        {"end of stream before the line feed", "{\"ok\":true}"},
        {"no reply at all", ""},
        {"over the reply limit", std::string(MAX_RESPONSE_BYTES + 1, 'v') + "\n"},
    };
    for (const auto& [name, reply] : replies) {
        TempDir dir;
        testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "d.sock"));
        ThreadListener daemon(config.SOCK_PATH, reply);
        std::optional<std::string> received;
        EXPECT_EQ(standardErrorOf([&] { received = request(R"({"op":"status"})", false); }), "") << name;
        EXPECT_FALSE(received.has_value()) << name;
    }
}

TEST(Request, ReplyIsWaitedForTwentyFiveSecondsFromTheReadAndNoLonger) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "d.sock"));
    // Answers a second after the room for scheduling has passed, unless the client has given up
    // (and hung up) by then: a client that waits longer gets the reply.
    const auto answerAfter = std::chrono::seconds(static_cast<int>(CLIENT_RESPONSE_TIMEOUT_SECONDS + SCHEDULING_ROOM_SECONDS) + 1);
    ThreadListener daemon(config.SOCK_PATH, "{\"ok\":true}\n", answerAfter);
    double start = monotonicSeconds();
    EXPECT_FALSE(request(R"({"op":"status"})", false).has_value());
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, CLIENT_RESPONSE_TIMEOUT_SECONDS - TRUNCATED_MILLISECOND);
    EXPECT_LT(elapsed, CLIENT_RESPONSE_TIMEOUT_SECONDS + SCHEDULING_ROOM_SECONDS);
    EXPECT_EQ(daemon.received(), "{\"op\":\"status\"}\n");
}

TEST(Request, ReplyOfExactlyTheReplyLimitIsReturned) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "d.sock"));
    std::string reply(MAX_RESPONSE_BYTES, 'v');
    ThreadListener daemon(config.SOCK_PATH, reply + "\n");
    std::optional<std::string> received = request(R"({"op":"status"})", false);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == reply);
}

TEST(Request, UnreachableDaemonGivesNothingAtOnce) {
    TempDir dir;
    boundSocket(dir / "stale.sock", -1).reset();  // the file stays, nobody listens
    for (const std::string& path : {dir / "absent.sock", dir / "stale.sock"}) {
        testing::ScopedConfiguration scoped(configurationWithSocket(dir, path));
        double start = monotonicSeconds();
        std::optional<std::string> reply;
        EXPECT_EQ(standardErrorOf([&] { reply = request(R"({"op":"status"})"); }), "") << path;
        EXPECT_FALSE(reply.has_value()) << path;
        // Less than the connect's time-out and the wait for a socket file, neither of which an
        // unreachable daemon is worth.
        EXPECT_LT(secondsSince(start), SOCKET_FRAME_TIMEOUT_SECONDS) << path;
    }
}

TEST(Request, NoDescriptorForASocketGivesNothingAndVerifyingSaysSo) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "stale.sock"));
    boundSocket(config.SOCK_PATH, -1).reset();  // a file is there, so nothing is waited for
    testing::ProcessResult result = testing::runCaptured([] {
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 10;
        if (verifyDaemonIdentity() != std::optional<std::string>("cannot open a socket")) return 11;
        if (request(R"({"op":"status"})").has_value()) return 12;
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << "10: setrlimit failed; 11: verifyDaemonIdentity's reason; 12: request replied";
    EXPECT_EQ(result.standardError, "");
}

// ---------------------------------------------------------------------------------------------
// Reaching the daemon before its identity is checked

TEST(VerifyDaemonIdentity, StaleSocketFileIsUnreachableWithoutWaiting) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "stale.sock"));
    boundSocket(config.SOCK_PATH, -1).reset();
    double start = monotonicSeconds();
    EXPECT_EQ(verifyDaemonIdentity(), std::optional<std::string>("daemon not reachable at " + config.SOCK_PATH));
    EXPECT_LT(secondsSince(start), SOCKET_FILE_WAIT_SECONDS);
}

TEST(VerifyDaemonIdentity, MissingSocketFileIsWaitedForTwentyFiveStepsThenUnreachable) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "absent.sock"));
    double start = monotonicSeconds();
    EXPECT_EQ(verifyDaemonIdentity(), std::optional<std::string>("daemon not reachable at " + config.SOCK_PATH));
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, SOCKET_FILE_WAIT_SECONDS);
    EXPECT_LT(elapsed, SOCKET_FILE_WAIT_SECONDS + SCHEDULING_ROOM_SECONDS);
}

TEST(VerifyDaemonIdentity, SocketFileThatAppearsLateEndsTheWaitAtTheNextStep) {
    TempDir dir;
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, dir / "late.sock"));
    std::optional<ThreadListener> daemon;
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Listening before the file appears under its name: a socket file that is bound but not
        // yet listening would be refused.
        daemon.emplace(dir / "staging.sock", "");
        if (::rename((dir / "staging.sock").c_str(), config.SOCK_PATH.c_str()) != 0) std::abort();
    });
    double start = monotonicSeconds();
    std::optional<std::string> reason = verifyDaemonIdentity();
    double elapsed = secondsSince(start);
    starter.join();
    // The listener is this unsigned test program, so it is reached and then refused.
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->rfind("daemon identity refused: ", 0), 0U) << *reason;
    EXPECT_GE(elapsed, 1.0);
    // The file appeared a second into the wait: the wait ended before its steps ran out.
    EXPECT_LT(elapsed, SOCKET_FILE_WAIT_SECONDS);
    EXPECT_EQ(daemon->received().size(), 0U) << "verifying sends nothing";
}

TEST(VerifyDaemonIdentity, SocketPathTooLongForAnAddressIsInvalid) {
    TempDir dir;
    std::string path = dir.path() + "/" + std::string(104 - dir.path().size() - 1, 'p');
    ASSERT_EQ(path.size(), 104U);
    testing::writeFile(path, "");  // a file is there, so nothing is waited for
    testing::ScopedConfiguration scoped(configurationWithSocket(dir, path));
    EXPECT_EQ(verifyDaemonIdentity(), std::optional<std::string>("socket path or descriptor is invalid"));
    EXPECT_FALSE(request(R"({"op":"status"})").has_value());
}

// ---------------------------------------------------------------------------------------------
// Admitting the daemon: real programs at both ends

// A frame-peer daemon stand-in running as a separate program, optionally as another user.
class ListenerProcess {
public:
    ListenerProcess(const std::string& program, const std::string& path, const std::string& reply,
                    std::optional<uid_t> asUser)
        : child_(options(program, path, reply, asUser)) {
        std::string firstLine = child_.readLine();
        if (firstLine != "ready") {
            throw std::runtime_error("listener did not start: " + program + " said '" + firstLine + "' " +
                                     child_.finish().standardError);
        }
    }

    // What the listener printed about the request once the client is done: the JSON it prints.
    nlohmann::json verdict() {
        std::string line = child_.readLine();
        testing::ProcessResult rest = child_.finish();
        if (!nlohmann::json::accept(line)) throw std::runtime_error("listener said '" + line + "' " + rest.standardError);
        return nlohmann::json::parse(line);
    }

private:
    static testing::ChildOptions options(const std::string& program, const std::string& path, const std::string& reply,
                                         std::optional<uid_t> asUser) {
        testing::ChildOptions options;
        options.argv = {program, "serve", path, reply};
        if (asUser) options.prepare = testing::becomeUser(*asUser, testing::OTHER_GID);
        return options;
    }

    testing::ChildProcess child_;
};

struct AdmissionCase {
    const char* name;
    const char* listenerProgram;  // a fixture, relative to the fixture directory
    bool listenerIsOtherUser;
    const char* refusalReason;  // nullptr: admitted
};

void PrintTo(const AdmissionCase& c, std::ostream* out) { *out << c.name; }

class DaemonAdmissionTest : public ::testing::TestWithParam<AdmissionCase> {
protected:
    void SetUp() override {
        if (GetParam().listenerIsOtherUser) {
            ASSERT_TRUE(testing::runningAsRoot()) << testing::NEEDS_ROOT;
            testing::setOwner(dir_.path(), testing::OTHER_UID, testing::OTHER_GID);
        }
        socketPath_ = dir_ / "d.sock";
    }

    ListenerProcess startListener(const std::string& reply) {
        const AdmissionCase& c = GetParam();
        std::string program = testing::fixturePath(c.listenerProgram);
        if (c.listenerIsOtherUser) program = testing::copyRunnableByAnyone(program, dir_.path());
        return ListenerProcess(program, socketPath_, reply,
                               c.listenerIsOtherUser ? std::optional<uid_t>(testing::OTHER_UID) : std::nullopt);
    }

    // The client is always the signed frame-peer, the same program as the admitted listener.
    testing::ProcessResult runClient(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {testing::fixturePath("peer/frame-peer")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::runProgram(argv, {});
    }

    TempDir dir_;
    std::string socketPath_;
};

TEST_P(DaemonAdmissionTest, RequestGoesThroughOnlyToTheSameSignedProgram) {
    const AdmissionCase& c = GetParam();
    ListenerProcess daemon = startListener(R"({"ok":true,"value":"s3cret"})");
    const std::string body = R"({"op":"unlock","password":"correct horse"})";
    testing::ProcessResult client = runClient({"request", socketPath_, body});
    nlohmann::json verdict = daemon.verdict();
    if (c.refusalReason == nullptr) {
        EXPECT_EQ(client.exitCode, 0) << client.standardError;
        EXPECT_EQ(client.standardOutput, "{\"ok\":true,\"value\":\"s3cret\"}\n");
        EXPECT_EQ(client.standardError, "");
        EXPECT_EQ(verdict["received"], body);
    } else {
        EXPECT_EQ(client.exitCode, 3);
        EXPECT_EQ(client.standardOutput, "");
        EXPECT_EQ(client.standardError,
                  std::string("sentrel: refusing to send: daemon identity refused (") + c.refusalReason + ")\n");
        EXPECT_TRUE(verdict["received"].is_null()) << "the request reached a refused daemon: " << verdict.dump();
    }
}

TEST_P(DaemonAdmissionTest, VerifyDaemonIdentityNamesTheRefusalAndSendsNothing) {
    const AdmissionCase& c = GetParam();
    ListenerProcess daemon = startListener("{}");
    testing::ProcessResult client = runClient({"verify", socketPath_});
    nlohmann::json verdict = daemon.verdict();
    EXPECT_EQ(client.exitCode, 0) << client.standardError;
    std::string expected = c.refusalReason == nullptr ? "admitted"
                                                      : std::string("daemon identity refused: ") + c.refusalReason;
    EXPECT_EQ(client.standardOutput, expected + "\n");
    EXPECT_EQ(client.standardError, "");
    EXPECT_TRUE(verdict["received"].is_null()) << verdict.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, DaemonAdmissionTest,
    ::testing::Values(AdmissionCase{"SameSignedProgram", "peer/frame-peer", false, nullptr},
                      AdmissionCase{"DifferentlyBuiltSignedProgram", "peer/frame-peer-variant", false,
                                    "peer_cdhash_mismatch"},
                      AdmissionCase{"UnsignedBuildOfTheSameCode", "unsigned/frame-peer", false, "peer_code_invalid"},
                      AdmissionCase{"SameSignedProgramRunByAnotherUser", "peer/frame-peer", true,
                                    "peer_credentials_invalid"}),
    [](const ::testing::TestParamInfo<AdmissionCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sentrel
