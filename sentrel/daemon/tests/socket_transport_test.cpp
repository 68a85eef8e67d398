// The framed transport over real Unix-domain sockets: frame limits, deadlines under signals and
// trickling peers, connect outcomes against real listeners, and the bounded wait on one descriptor.
#include "sentrel/daemon/socket_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/platform/deadlines.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/unix_socket_address.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/unix_sockets.h"

namespace sentrel {
namespace {

using platform::monotonicSeconds;
using platform::pollUntil;
using platform::unixSocketAddress;
using testing::boundSocket;
using testing::SCHEDULING_ROOM_SECONDS;
using testing::secondsSince;
using testing::TempDir;
using testing::TRUNCATED_MILLISECOND;

// A connected pair: `local` is configured as the broker configures its sockets, `peer` is a plain
// blocking socket that plays the other side.
struct SocketPair {
    // The end under test: configureSocketIO runs on it, and readFrame, writeFrame and pollUntil
    // are called on it; peer stays blocking, so a sendAll into a full buffer waits for the reader.
    UniqueFd local;
    UniqueFd peer;

    SocketPair() {
        int fds[2];
        // Failure is thrown because a constructor cannot return it; the test that built the pair
        // then fails instead of running on bad descriptors.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        local.reset(fds[0]);
        peer.reset(fds[1]);
        // Both descriptors are already held in members when this can throw, and already
        // constructed members are destroyed when a constructor throws.
        if (!configureSocketIO(local.get())) throw std::runtime_error("configureSocketIO");
    }
};

// A pipe: a descriptor that is not a socket, opened without close-on-exec.
struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;

    Pipe() {
        int fds[2];
        // Plain pipe() sets neither O_CLOEXEC nor O_NONBLOCK, and the tests of configureSocketIO
        // and setDescriptorCloseOnExec rely on both flags starting clear.
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }
};

// Loops because send may take only part of the bytes; it gives up quietly on an error or a
// zero-byte send, so callers check the outcome on the receiving side.
void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would kill the test process by default.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Threads that write while a SignalStorm is running can be interrupted, so EINTR retries
        // rather than dropping the rest of the bytes.
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the peer receives until the other side closes.
std::string receiveAll(int fd) {
    std::string received;
    char buffer[65536];
    for (;;) {
        // Blocks until data or end of stream; zero bytes means the other side closed, and any
        // error other than EINTR also ends the collection.
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(count));
    }
}

// Bytes waiting on fd right now, without blocking.
std::string pendingBytes(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        // MSG_DONTWAIT makes an empty buffer fail with EAGAIN, so the loop ends on the first recv
        // that finds nothing queued rather than waiting for more.
        ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count <= 0) return pending;
        pending.append(buffer, static_cast<std::size_t>(count));
    }
}

// A wait that began at start and was given timeoutSeconds ended at its deadline: not before it,
// and not stretched past it. The waits that stretch one (restarted after each signal or each byte)
// never end while the test keeps them busy.
void expectEndedAtTheDeadline(double start, double timeoutSeconds) {
    // Example: with timeoutSeconds 0.3 the elapsed time must be at least 0.3 minus
    // TRUNCATED_MILLISECOND and below 0.3 plus SCHEDULING_ROOM_SECONDS.
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, timeoutSeconds - TRUNCATED_MILLISECOND);
    EXPECT_LT(elapsed, timeoutSeconds + SCHEDULING_ROOM_SECONDS);
}

// A deadline far beyond the room for scheduling, for a wait that must end on what happens, never
// by running out.
constexpr double FAR_DEADLINE_SECONDS = 60.0;

// ---------------------------------------------------------------------------------------------
// Reading frames

struct ReadCase {
    const char* name;
    // Written by the peer in one sendAll; it may be larger than the socket buffer, which is why a
    // separate thread sends it.
    std::string sent;
    // Closing the peer after sending is what gives readFrame an end of stream.
    bool closeAfterSending;
    // No value means readFrame must report no frame at all.
    std::optional<std::string> expected;
};

// googletest prints a parameter through PrintTo, so a failing case shows its name rather than the
// bytes it sent, which can run to the whole limit.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadFrameTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFrameTest, ReturnsTheBodyBeforeTheFirstLineFeed) {
    const ReadCase& c = GetParam();
    SocketPair pair;
    // Sending runs on its own thread because a blocking peer cannot push more than the buffer
    // holds until readFrame drains it.
    std::thread writer([&] {
        sendAll(pair.peer.get(), c.sent);
        if (c.closeAfterSending) pair.peer.reset();
    });
    double start = monotonicSeconds();
    // The far deadline means a case that ends by timing out would fail the elapsed check below.
    std::optional<std::string> body = readFrame(pair.local.get(), MAX_REQUEST_BYTES, FAR_DEADLINE_SECONDS);
    double elapsed = secondsSince(start);
    // Joined before any ASSERT can return, since destroying a joinable std::thread calls
    // std::terminate.
    writer.join();
    // Each case is decided by what arrived (a line feed, the end of stream, too many bytes),
    // never by waiting out the deadline.
    EXPECT_LT(elapsed, SCHEDULING_ROOM_SECONDS);
    ASSERT_EQ(body.has_value(), c.expected.has_value());
    if (body) {
        // Size and equality are checked apart so that a mismatch does not print both full strings.
        EXPECT_EQ(body->size(), c.expected->size());
        EXPECT_TRUE(*body == *c.expected);
    }
}

// The limit counts body bytes without the line feed: MAX_REQUEST_BYTES of 'x' plus a line feed is
// accepted, one more byte is refused, and a stream with no line feed is refused once it passes the
// limit.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadFrameTest,
    ::testing::Values(
        ReadCase{"BodyOfExactlyTheLimit", std::string(MAX_REQUEST_BYTES, 'x') + "\n", false,
                 std::string(MAX_REQUEST_BYTES, 'x')},
        ReadCase{"BodyOneByteOverTheLimit", std::string(MAX_REQUEST_BYTES + 1, 'x') + "\n", false, std::nullopt},
        ReadCase{"FarOverTheLimitWithoutLineFeed", std::string(MAX_REQUEST_BYTES + 20000, 'x'), false, std::nullopt},
        ReadCase{"LoneLineFeedIsAnEmptyBody", "\n", false, std::string()},
        ReadCase{"BytesAfterTheLineFeedAreDropped", "A\nB", false, std::string("A")},
        ReadCase{"EndOfStreamBeforeTheLineFeed", R"({"op":"status"})", true, std::nullopt},
        ReadCase{"EndOfStreamWithNothingSent", "", true, std::nullopt}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

TEST(ReadFrame, LeavesWhatFollowsTheFrameUnread) {
    SocketPair pair;
    sendAll(pair.peer.get(), "first\n");
    // The second frame is sent only after this read returns, so the pending bytes checked below
    // show that the read consumed the first frame through its line feed and nothing of it was left
    // behind.
    std::optional<std::string> body = readFrame(pair.local.get(), MAX_REQUEST_BYTES, 2.0);
    sendAll(pair.peer.get(), "second\n");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "first");
    EXPECT_EQ(pendingBytes(pair.local.get()), "second\n");
}

TEST(ReadFrame, SilentPeerIsCutOffAtTheDeadline) {
    SocketPair pair;
    double start = monotonicSeconds();
    // Nothing is ever sent, so only the 0.3-second deadline can end the read.
    EXPECT_FALSE(readFrame(pair.local.get(), MAX_REQUEST_BYTES, 0.3).has_value());
    expectEndedAtTheDeadline(start, 0.3);
}

TEST(ReadFrame, TricklingPeerIsCutOffAtTheOneDeadline) {
    SocketPair pair;
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    // One byte every 10 ms and never a line feed, so the frame cannot complete and only the
    // deadline can end the read.
    std::thread trickler([&] {
        while (!stop) {
            sendAll(pair.peer.get(), "x");
            ++trickled;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Bytes are arriving when the read begins; a read that restarted its deadline on each of them
    // would not end while they keep coming.
    while (trickled.load() == 0) std::this_thread::yield();
    // Taken after at least one byte has gone out, so the later count proves that bytes kept
    // arriving while readFrame was waiting.
    const int beforeTheRead = trickled.load();
    double start = monotonicSeconds();
    std::optional<std::string> body = readFrame(pair.local.get(), MAX_REQUEST_BYTES, 0.4);
    expectEndedAtTheDeadline(start, 0.4);
    // The trickler loops until stop is set, so it is set before the join.
    stop = true;
    trickler.join();
    EXPECT_FALSE(body.has_value());
    // A busy machine may let the peer send only a few times in 0.4 s; one more byte during the
    // read is what a restarted deadline would have waited for.
    EXPECT_GT(trickled.load(), beforeTheRead) << "the peer must have kept sending during the read";
}

// ---------------------------------------------------------------------------------------------
// Deadlines under a storm of signals

std::atomic<int> alarmsDelivered{0};

// SIGALRM every millisecond, delivered without SA_RESTART so every blocking call is interrupted.
class SignalStorm {
public:
    // The handler is installed before the timer starts because SIGALRM's default action ends the
    // process.
    SignalStorm() {
        struct sigaction action {};
        // A lambda without captures converts to the plain function pointer that sa_handler holds.
        action.sa_handler = [](int) { ++alarmsDelivered; };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // The previous disposition is saved so that the destructor can put it back.
        sigaction(SIGALRM, &action, &previous_);
        // Both the first expiry and the interval are 1000 microseconds, giving an alarm every
        // millisecond.
        itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    // The timer is stopped before the old handler is restored, so no alarm can arrive under a
    // disposition that would end the process.
    ~SignalStorm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

// A wait on a socket whose peer stays silent, given its time-out; true if it reported anything.
struct SilentWait {
    const char* name;
    // Takes the relative time-out, so cases with absolute-deadline APIs convert inside their
    // lambda.
    bool (*wait)(int fd, double timeoutSeconds);
};

void PrintTo(const SilentWait& w, std::ostream* out) { *out << w.name; }

class SignalStormTest : public ::testing::TestWithParam<SilentWait> {};

TEST_P(SignalStormTest, SignalsEveryMillisecondDoNotStretchTheDeadline) {
    SocketPair pair;
    // The counter is global and shared by every test that starts a storm, so it is reset here.
    alarmsDelivered = 0;
    double start = 0;
    {
        // The storm lives only around the wait, so later checks and other tests run without
        // alarms.
        SignalStorm storm;
        start = monotonicSeconds();
        EXPECT_FALSE(GetParam().wait(pair.local.get(), 0.3));
    }
    expectEndedAtTheDeadline(start, 0.3);
    // About 300 alarms would fall in 0.3 s at one per millisecond; more than 20 is enough to show
    // the wait really was interrupted.
    EXPECT_GT(alarmsDelivered.load(), 20);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, SignalStormTest,
    ::testing::Values(
        SilentWait{"ReadFrame",
                   [](int fd, double timeout) { return readFrame(fd, MAX_REQUEST_BYTES, timeout).has_value(); }},
        SilentWait{"PollUntil", [](int fd, double timeout) { return pollUntil(fd, POLLIN, monotonicSeconds() + timeout); }}),
    [](const ::testing::TestParamInfo<SilentWait>& param) { return std::string(param.param.name); });

TEST(Deadlines, SignalsDoNotEndAReadBeforeTheFrameArrives) {
    SocketPair pair;
    std::thread writer([&] {
        // For about 150 ms alarms keep interrupting the read before any byte arrives; the 3-second
        // deadline leaves ample room.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        sendAll(pair.peer.get(), "late\n");
    });
    std::optional<std::string> body;
    {
        SignalStorm storm;
        body = readFrame(pair.local.get(), MAX_REQUEST_BYTES, 3.0);
    }
    writer.join();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "late");
}

// ---------------------------------------------------------------------------------------------
// Waiting on one descriptor

TEST(PollUntil, ReadyDescriptorIsReportedAtOnce) {
    SocketPair pair;
    sendAll(pair.peer.get(), "x");
    // A byte is already waiting, so the result must be true long before the 2-second deadline.
    EXPECT_TRUE(pollUntil(pair.local.get(), POLLIN, monotonicSeconds() + 2.0));
}

// An empty pipe whose only writer is closed reports POLLHUP without POLLIN; pollUntil must still
// report it as ready so that a reader can see the end of stream.
TEST(PollUntil, HangUpAloneCountsAsReady) {
    Pipe pipe;
    pipe.writeEnd.reset();
    pollfd probe{pipe.readEnd.get(), POLLIN, 0};
    // These probes check the platform's behaviour first, so a failure here points at the
    // environment rather than at pollUntil.
    ASSERT_EQ(::poll(&probe, 1, 0), 1);
    ASSERT_EQ(probe.revents, POLLHUP) << "precondition: an empty pipe without writers reports only POLLHUP";
    EXPECT_TRUE(pollUntil(pipe.readEnd.get(), POLLIN, monotonicSeconds() + 2.0));
}

TEST(PollUntil, SocketInErrorIsNotReadyAndTakesNoFrame) {
    SocketPair pair;
    // A peer that closes with bytes of ours still unread leaves our end in error.
    sendAll(pair.local.get(), "unread");
    pair.peer.reset();
    pollfd probe{pair.local.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&probe, 1, 0), 1);
    ASSERT_NE(probe.revents & POLLERR, 0) << "precondition: the socket reports POLLERR";
    ASSERT_NE(probe.revents & POLLOUT, 0) << "precondition: it also looks writable";
    double start = monotonicSeconds();
    // With a far deadline and POLLOUT also set, a false result can only come from POLLERR being
    // treated as not ready.
    EXPECT_FALSE(pollUntil(pair.local.get(), POLLOUT, start + FAR_DEADLINE_SECONDS));
    // writeFrame must fail on the same socket without waiting for its deadline.
    EXPECT_FALSE(writeFrame("{}", pair.local.get(), MAX_REQUEST_BYTES));
    // Less than writeFrame's own deadline, which a socket in error must not wait out.
    EXPECT_LT(secondsSince(start), SOCKET_FRAME_TIMEOUT_SECONDS);
}

TEST(PollUntil, InvalidDescriptorIsNotReady) {
    int closed = -1;
    {
        Pipe pipe;
        // Only the number is kept; leaving the scope closes the pipe, so poll reports the
        // descriptor as invalid.
        closed = pipe.readEnd.get();
    }
    double start = monotonicSeconds();
    EXPECT_FALSE(pollUntil(closed, POLLIN, start + FAR_DEADLINE_SECONDS));
    // An invalid descriptor must end the wait at once, not at the far deadline.
    EXPECT_LT(secondsSince(start), SCHEDULING_ROOM_SECONDS);
}

TEST(PollUntil, PassedDeadlineEndsAtOnce) {
    SocketPair pair;
    // A freshly connected socket is writable, yet a deadline one second past must still give
    // false: a passed deadline wins over readiness.
    EXPECT_FALSE(pollUntil(pair.local.get(), POLLOUT, monotonicSeconds() - 1.0));
}

TEST(PollUntil, QuietDescriptorTimesOutAtTheDeadline) {
    SocketPair pair;
    double start = monotonicSeconds();
    EXPECT_FALSE(pollUntil(pair.local.get(), POLLIN, start + 0.2));
    expectEndedAtTheDeadline(start, 0.2);
}

// ---------------------------------------------------------------------------------------------
// Writing frames

class WriteFrameLimitTest : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(WriteFrameLimitTest, BodyOfExactlyTheLimitIsSentWithItsLineFeed) {
    const std::int64_t limit = GetParam();
    SocketPair pair;
    std::string received;
    // A reader drains the peer at the same time because a body at the response limit can exceed
    // what the socket buffers hold.
    std::thread reader([&] { received = receiveAll(pair.peer.get()); });
    std::string body(static_cast<std::size_t>(limit), 'y');
    bool sent = writeFrame(body, pair.local.get(), limit);
    // Closing the writing end gives receiveAll its end of stream, so the reader thread can finish.
    pair.local.reset();
    reader.join();
    EXPECT_TRUE(sent);
    // Example: with limit L the peer must receive L+1 bytes, the body followed by one line feed.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(limit) + 1);
    EXPECT_EQ(received.back(), '\n');
    EXPECT_TRUE(received.compare(0, body.size(), body) == 0);
}

TEST_P(WriteFrameLimitTest, BodyOneByteOverTheLimitSendsNothing) {
    const std::int64_t limit = GetParam();
    SocketPair pair;
    // The refusal must come before any byte is sent; after local is closed the peer reads zero
    // bytes.
    EXPECT_FALSE(writeFrame(std::string(static_cast<std::size_t>(limit) + 1, 'y'), pair.local.get(), limit));
    pair.local.reset();
    EXPECT_EQ(receiveAll(pair.peer.get()).size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Limits, WriteFrameLimitTest, ::testing::Values(MAX_REQUEST_BYTES, MAX_RESPONSE_BYTES),
                         [](const ::testing::TestParamInfo<std::int64_t>& param) {
                             return param.param == MAX_REQUEST_BYTES ? std::string("Request") : std::string("Response");
                         });

TEST(WriteFrame, PeerThatStopsReadingIsCutOffAtTheDeadline) {
    SocketPair pair;
    double start = monotonicSeconds();
    // Far more than the socket buffers hold, with nobody reading.
    EXPECT_FALSE(writeFrame(std::string(MAX_RESPONSE_BYTES, 'z'), pair.local.get(), MAX_RESPONSE_BYTES));
    expectEndedAtTheDeadline(start, SOCKET_FRAME_TIMEOUT_SECONDS);
}

TEST(WriteFrame, ClosedPeerFailsTheWriteWithoutASignal) {
    // Per the message below, an exit code of -1 means the lambda was ended by a signal, and 10 to
    // 13 name the step that went wrong.
    testing::ProcessResult result = testing::runCaptured([] {
        struct sigaction before {};
        sigaction(SIGPIPE, nullptr, &before);
        // The check only means something when SIGPIPE still has its default action, which would
        // end the process.
        if (before.sa_handler != SIG_DFL) return 10;
        SocketPair pair;
        // The peer closes with nothing left unread, so the socket shows no error and the send
        // itself meets the closed peer.
        pair.peer.reset();
        // The peer left nothing unread, so the socket shows no error and the send is attempted.
        pollfd probe{pair.local.get(), POLLOUT, 0};
        if (::poll(&probe, 1, 0) != 1 || (probe.revents & POLLERR) != 0) return 11;
        if (writeFrame(R"({"ok":true})", pair.local.get(), MAX_RESPONSE_BYTES)) return 12;
        struct sigaction after {};
        // writeFrame must avoid the signal without changing the process-wide SIGPIPE disposition.
        sigaction(SIGPIPE, nullptr, &after);
        if (after.sa_handler != SIG_DFL) return 13;
        return 0;
    });
    EXPECT_NE(result.exitCode, -1) << "the write raised a signal";
    EXPECT_EQ(result.exitCode, 0) << "10: SIGPIPE not default before; 11: socket in error; 12: write reported "
                                     "success; 13: SIGPIPE disposition changed";
}

// ---------------------------------------------------------------------------------------------
// Socket preparation and addresses

TEST(ConfigureSocketIO, MakesTheSocketCloseOnExecNonBlockingWithFiveSecondTimeouts) {
    int fds[2];
    // No flags are passed here, so close-on-exec and non-blocking can only come from
    // configureSocketIO.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    UniqueFd socket(fds[0]);
    UniqueFd other(fds[1]);
    ASSERT_TRUE(configureSocketIO(socket.get()));
    EXPECT_NE(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(socket.get(), F_GETFL) & O_NONBLOCK, 0);
    // Both time-outs must read back as exactly 5 seconds and 0 microseconds.
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval timeout{};
        socklen_t length = sizeof timeout;
        ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, option, &timeout, &length), 0);
        EXPECT_EQ(timeout.tv_sec, 5);
        EXPECT_EQ(timeout.tv_usec, 0);
    }
}

TEST(ConfigureSocketIO, FailsOnANonSocketAndKeepsWhatItAlreadySet) {
    Pipe pipe;
    // On a pipe the call fails; close-on-exec ends up set while O_NONBLOCK stays clear, so steps
    // that took effect before the failure are not undone.
    EXPECT_FALSE(configureSocketIO(pipe.readEnd.get()));
    EXPECT_NE(::fcntl(pipe.readEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(pipe.readEnd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(SetDescriptorCloseOnExec, SetsTheFlagAndReportsAFailure) {
    Pipe pipe;
    // Precondition: the pipe starts without close-on-exec, so the flag seen afterwards comes from
    // the call.
    ASSERT_EQ(::fcntl(pipe.readEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(setDescriptorCloseOnExec(pipe.readEnd.get()));
    EXPECT_NE(::fcntl(pipe.readEnd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(setDescriptorCloseOnExec(-1));
}

// ---------------------------------------------------------------------------------------------
// Connect outcomes against real sockets

UniqueFd configuredSocket() {
    // Failure to create or configure the socket is thrown, so the test fails rather than
    // connecting an invalid descriptor.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!socket || !configureSocketIO(socket.get())) throw std::runtime_error("socket");
    return socket;
}

// Connects plain non-blocking clients until the listener's queue refuses one; they stay queued.
std::vector<UniqueFd> fillBacklog(const sockaddr_un& address) {
    std::vector<UniqueFd> queued;
    // At most 64 attempts; a backlog that accepts every one of them is thrown as an error instead
    // of looping forever.
    for (int attempt = 0; attempt < 64; ++attempt) {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // A non-blocking Unix-socket connect to a full backlog fails with EAGAIN; every other
            // error is thrown.
            if (errno == EAGAIN) return queued;
            throw std::runtime_error("unexpected connect error while filling the backlog");
        }
        // The clients are kept open and handed to the caller because each one holds a place in the
        // backlog for as long as it lives.
        queued.push_back(std::move(client));
    }
    throw std::runtime_error("the backlog never filled");
}

TEST(ConnectUnixSocket, NoFileIsNotFound) {
    TempDir dir;
    std::optional<sockaddr_un> address = unixSocketAddress(dir / "absent.sock");
    ASSERT_TRUE(address.has_value());
    // The directory is fresh and empty, so nothing exists at the path.
    EXPECT_EQ(connectUnixSocket(configuredSocket().get(), *address), UnixSocketConnectResult::notFound);
}

TEST(ConnectUnixSocket, SocketFileWithoutListenerIsRefused) {
    TempDir dir;
    std::string path = dir / "stale.sock";
    // The bound socket is closed at once, leaving its file with no listener, so the connect must
    // be refused quickly.
    boundSocket(path, -1).reset();  // the file stays behind, nobody listens
    std::optional<sockaddr_un> address = unixSocketAddress(path);
    double start = monotonicSeconds();
    EXPECT_EQ(connectUnixSocket(configuredSocket().get(), *address), UnixSocketConnectResult::refused);
    // Less than the connect's time-out, which a refusal must not wait out.
    EXPECT_LT(secondsSince(start), SOCKET_FRAME_TIMEOUT_SECONDS);
}

TEST(ConnectUnixSocket, OtherErrorsFail) {
    TempDir dir;
    // A regular file named "file" makes "file/x.sock" fail with ENOTDIR rather than ENOENT, which
    // must come back as failed, not notFound.
    testing::writeFile(dir / "file", "");
    UniqueFd listener = boundSocket(dir / "live.sock", 16);
    UniqueFd connectedClient = configuredSocket();
    // Connected once here so that the second case can try to connect an already connected socket.
    ASSERT_EQ(connectUnixSocket(connectedClient.get(), *unixSocketAddress(dir / "live.sock")),
              UnixSocketConnectResult::connected);
    Pipe pipe;
    UniqueFd fresh = configuredSocket();
    const struct {
        const char* name;
        int fd;
        std::string path;
    } cases[] = {
        {"a path through a regular file (not a missing file)", fresh.get(), dir / "file/x.sock"},
        {"a socket that is already connected", connectedClient.get(), dir / "live.sock"},
        {"a descriptor that is not a socket", pipe.readEnd.get(), dir / "live.sock"},
    };
    for (const auto& c : cases) {
        // A 0.5-second time-out bounds any case that waits instead of failing.
        EXPECT_EQ(connectUnixSocket(c.fd, *unixSocketAddress(c.path), 0.5), UnixSocketConnectResult::failed) << c.name;
    }
}

TEST(ConnectUnixSocket, LiveListenerIsConnected) {
    TempDir dir;
    std::string path = dir / "live.sock";
    UniqueFd listener = boundSocket(path, 16);
    UniqueFd client = configuredSocket();
    ASSERT_EQ(connectUnixSocket(client.get(), *unixSocketAddress(path)), UnixSocketConnectResult::connected);
    // The connect already completed before this accept, since the connection waits in the
    // listener's queue.
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    ASSERT_TRUE(writeFrame("hello", client.get(), MAX_REQUEST_BYTES));
    // A frame written by the client must come back whole through the accepted end.
    EXPECT_EQ(readFrame(accepted.get(), MAX_REQUEST_BYTES, 2.0), std::optional<std::string>("hello"));
}

// A live listener that accepts nobody, with its backlog full of queued clients.
struct BusyListener {
    TempDir dir;
    // Members are initialized in declaration order: the directory, then a listener with backlog 0
    // bound inside it, then its address, then the queued clients that fill the backlog.
    UniqueFd listener = boundSocket(dir / "busy.sock", 0);
    sockaddr_un address = *unixSocketAddress(dir / "busy.sock");
    std::vector<UniqueFd> queued = fillBacklog(address);
};

TEST(ConnectUnixSocket, FullBacklogTimesOutAtTheDeadline) {
    BusyListener busy;
    UniqueFd client = configuredSocket();
    double start = monotonicSeconds();
    // The backlog stays full and nobody accepts, so the connect neither succeeds nor is refused;
    // it can only run out at 0.3 s and report timedOut.
    EXPECT_EQ(connectUnixSocket(client.get(), busy.address, 0.3), UnixSocketConnectResult::timedOut);
    expectEndedAtTheDeadline(start, 0.3);
}

TEST(ConnectUnixSocket, BusyListenerThatMakesRoomIsConnectedBeforeTheDeadline) {
    BusyListener busy;
    UniqueFd accepted;
    std::thread acceptor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Accepting one queued client after about 150 ms frees one place in the backlog for the
        // waiting connect.
        accepted.reset(::accept(busy.listener.get(), nullptr, nullptr));
    });
    UniqueFd client = configuredSocket();
    double start = monotonicSeconds();
    // The far deadline means only the freed place can end the connect.
    UnixSocketConnectResult result = connectUnixSocket(client.get(), busy.address, FAR_DEADLINE_SECONDS);
    double elapsed = secondsSince(start);
    acceptor.join();
    EXPECT_EQ(result, UnixSocketConnectResult::connected);
    // Elapsed time must lie between 0.1 s minus TRUNCATED_MILLISECOND and 0.15 s plus
    // SCHEDULING_ROOM_SECONDS.
    EXPECT_GE(elapsed, 0.1 - TRUNCATED_MILLISECOND);
    EXPECT_LT(elapsed, 0.15 + SCHEDULING_ROOM_SECONDS);
    EXPECT_TRUE(accepted.valid());
}

}  // namespace
}  // namespace sentrel
