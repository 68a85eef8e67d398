// The broker's daemon: the `serve` command, which prepares the private directories and makes the
// one Broker, and the loop that listens on SOCK_PATH and serves one admitted connection at a
// time, for ever.
#pragma once

#include <string_view>

#include "sentrel/daemon/broker.h"

namespace sentrel {

// The fixed 39-byte reply to a peer that is not admitted; its request is never read.
inline constexpr std::string_view PEER_NOT_TRUSTED_REPLY = R"({"ok":false,"error":"peer not trusted"})";

// The lock file in RUN_DIR that the serving daemon holds for its whole life: two daemons
// started together cannot both find the socket stale and take turns unlinking it.
inline constexpr std::string_view SERVE_LOCK_NAME = "sentrel.lock";

// Resets SIGCHLD to its default disposition (an ignored SIGCHLD survives exec and would lose
// every op child's status), makes or checks STATE_DIR, SECRETS_DIR, RUN_DIR and LOG_DIR (mode
// 0700), makes the Broker and serves. Ends the process only through die, during set-up: 5 for an
// unusable home or private directory, and serve's own codes.
[[noreturn]] void serveCommand();

// Checks RUN_DIR, refuses to start beside a live daemon (exit 6), removes a dead daemon's socket
// only when it is this user's socket and nobody answers on it, binds SOCK_PATH with mode 0600,
// listens, writes "serve_start" and then accepts for ever. Set-up failures end the process
// through die with their messages and codes; once the loop runs nothing ends it.
[[noreturn]] void serve(Broker& broker);

}  // namespace sentrel
