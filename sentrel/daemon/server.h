// The daemon's server side and the client side of the broker's socket protocol: the framed
// transport over a Unix-domain socket, and the client's one request to the daemon.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sentrel {

// ---------------------------------------------------------------------------------------------
// Socket transport and framing
//
// A frame is one compact JSON object followed by one line feed; a connection carries one request
// frame and at most one reply frame. Every wait is bounded by an absolute point on the monotonic
// clock computed once when the operation starts: an interrupted or would-block call goes back
// to waiting under the same deadline and can never stretch it. Nothing here prints anything or
// passes errno on; failures collapse into false, absent or UnixSocketConnectResult::failed.
// ---------------------------------------------------------------------------------------------

// Largest request frame body in bytes, the line feed not counted.
inline constexpr std::int64_t MAX_REQUEST_BYTES = 65536;
// Largest reply frame body in bytes, the line feed not counted.
inline constexpr std::int64_t MAX_RESPONSE_BYTES = 4194304;
// Cap on the output collected from one provider run: one byte more than any reply may carry, so
// that an oversized output is seen as such rather than cut to a plausible length.
inline constexpr std::int64_t MAX_PROVIDER_OUTPUT_BYTES = MAX_RESPONSE_BYTES + 1;
// Default wait of a connect and of a frame read, the whole-frame deadline of a frame write, and
// the sockets' send and receive time-outs.
inline constexpr double SOCKET_FRAME_TIMEOUT_SECONDS = 5.0;
inline constexpr double PROVIDER_TIMEOUT_SECONDS = 15.0;
inline constexpr double PROVIDER_TERMINATION_GRACE_SECONDS = 1.0;
// How long a client waits for the reply frame, counted from when it starts reading.
inline constexpr double CLIENT_RESPONSE_TIMEOUT_SECONDS = 25.0;

// The clock of every deadline. Falls back to the system uptime if the monotonic clock cannot be
// read, so that a deadline still passes.
[[nodiscard]] double monotonicSeconds();

// Waits until fd is ready for events (POLLIN, POLLOUT) or hung up; false once deadline is
// reached, on POLLERR or POLLNVAL, or when poll fails. A hang-up counts as ready: the caller's
// next read or send finds out what happened.
[[nodiscard]] bool pollUntil(int fd, short events, double deadline);

// Prepares a connected or connecting socket for framed I/O: close-on-exec, send and receive
// time-outs of SOCKET_FRAME_TIMEOUT_SECONDS, non-blocking. Steps that succeeded before a failing
// one stay in place; the caller closes the descriptor on false.
[[nodiscard]] bool configureSocketIO(int fd);

// Sets close-on-exec on fd, so that no child the broker starts inherits it; false when fd is not
// an open descriptor.
[[nodiscard]] bool setDescriptorCloseOnExec(int fd);

// The address of a socket at path: absent when the path is empty, holds a zero byte, or is 104
// bytes or longer. The limit is the one of the platform the broker was designed for, so the
// same paths are accepted everywhere. An empty path is refused because it would name Linux's
// abstract socket namespace, which has no file, owner or mode to check.
[[nodiscard]] std::optional<sockaddr_un> unixSocketAddress(std::string_view path);

enum class UnixSocketConnectResult {
    connected,
    refused,   // nobody listens at the path
    notFound,  // no file at the path
    timedOut,
    failed,
};

// Connects fd to address. On a non-blocking descriptor (configureSocketIO first) the connect
// waits at most timeoutSeconds; a listener whose backlog is full is a live but busy listener and
// is retried until the deadline, then timedOut.
[[nodiscard]] UnixSocketConnectResult connectUnixSocket(int fd, const sockaddr_un& address,
                                                        double timeoutSeconds = SOCKET_FRAME_TIMEOUT_SECONDS);

// The body of the next frame, without its line feed: absent at the deadline, at end of stream
// before the line feed (whatever came before it), on a read error, and for a body longer than
// maxBytes. Nothing after the line feed is returned; bytes that arrived with it are dropped.
[[nodiscard]] std::optional<std::string> readFrame(int fd, std::int64_t maxBytes,
                                                   double timeoutSeconds = SOCKET_FRAME_TIMEOUT_SECONDS);

// Sends data and one line feed within SOCKET_FRAME_TIMEOUT_SECONDS; true when every byte went.
// A body longer than maxBytes sends nothing. A peer that has gone makes the send fail; it never
// raises SIGPIPE, and the process's SIGPIPE disposition is left as it is (children inherit it).
[[nodiscard]] bool writeFrame(std::string_view data, int fd, std::int64_t maxBytes);

// The 52-byte reply used whenever a value has no JSON text.
inline constexpr std::string_view RESPONSE_SERIALIZATION_FALLBACK =
    R"({"ok":false,"error":"response serialization failed"})";

// The compact JSON text of a top-level object, the text of every reply and of every request that
// carries arguments. Never fails: anything that is not an object, or holds a non-finite number
// or text that is not valid UTF-8, gives RESPONSE_SERIALIZATION_FALLBACK.
[[nodiscard]] std::string jsonResponse(const nlohmann::json& object);

// ---------------------------------------------------------------------------------------------
// Client request
//
// The command line's side of the protocol. The daemon at config.SOCK_PATH is admitted with the
// same code-identity check the daemon applies to its clients, on the connected socket, before a
// single byte of the request is sent, so a password in a request never reaches an impostor.
// ---------------------------------------------------------------------------------------------

// Absent when a daemon answers at SOCK_PATH and is admitted; otherwise a one-line reason for the
// caller to print. Waits up to 5 seconds (25 steps of 200 ms) for the socket file to appear.
// Sends nothing and prints nothing.
[[nodiscard]] std::optional<std::string> verifyDaemonIdentity();

// Sends text as one request frame and returns the reply body; absent when the daemon is
// unreachable, refused, or gives no complete UTF-8 reply within CLIENT_RESPONSE_TIMEOUT_SECONDS.
// A refused daemon is reported on standard error ("refusing to send: daemon identity refused
// (<reason>)") and gets nothing. The broker's own callers always verify; tests pass false to
// reach a stand-in daemon that the identity check would refuse.
[[nodiscard]] std::optional<std::string> request(std::string_view text, bool verifyPeer = true);

}  // namespace sentrel
