// The command line's side of the broker's socket protocol: the client's one request to the
// daemon. The daemon at config.SOCK_PATH is admitted with the same code-identity check the daemon
// applies to its clients, on the connected socket, before a single byte of the request is sent,
// so a password in a request never reaches an impostor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sentrel {

// How long a client waits for the reply frame, counted from when it starts reading.
inline constexpr double CLIENT_RESPONSE_TIMEOUT_SECONDS = 25.0;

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
