// The broker's socket protocol on the wire: the framed transport over a Unix-domain socket that
// the daemon and the client both speak.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/platform/unix_socket_address.h"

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
// Default wait of a connect and of a frame read, the whole-frame deadline of a frame write, and
// the sockets' send and receive time-outs.
inline constexpr double SOCKET_FRAME_TIMEOUT_SECONDS = 5.0;

// Prepares a connected or connecting socket for framed I/O: close-on-exec, send and receive
// time-outs of SOCKET_FRAME_TIMEOUT_SECONDS, non-blocking. Steps that succeeded before a failing
// one stay in place; the caller closes the descriptor on false.
[[nodiscard]] bool configureSocketIO(int fd);

// Sets close-on-exec on fd, so that no child the broker starts inherits it; false when fd is not
// an open descriptor.
[[nodiscard]] bool setDescriptorCloseOnExec(int fd);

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

}  // namespace sentrel
