// Starting a helper program (sudo, systemctl) in the foreground and waiting for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sentrel::platform {

// Added to the signal number when a child was ended by a signal, as shells report it, so that a
// signal never reads as one of the broker's own exit codes (SIGINT is 2, SIGTRAP 5).
inline constexpr int SIGNAL_EXIT_BASE = 128;

// Starts the executable at path (no PATH search) with arguments after argv[0] = path, with the
// process's standard streams and environment, and waits for it to end. Buffered standard output
// is flushed first, so that what this process printed comes before the child's output. While
// the child runs this process ignores SIGINT and SIGQUIT, which the child receives with default
// handling, so a Ctrl-C at the child's prompt ends the child and its status is still reported.
// Absent when the program could not be started; otherwise its exit status, or SIGNAL_EXIT_BASE
// plus the number of the signal that ended it.
[[nodiscard]] std::optional<int> startAndWait(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace sentrel::platform
