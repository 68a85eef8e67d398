// Starting a helper program (sudo, systemctl) in the foreground and waiting for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sentrel::platform {

// Added to the signal number when a child was ended by a signal, as shells report it, so that a
// signal never reads as one of the broker's own exit codes (SIGINT is 2, SIGTRAP 5).
inline constexpr int SIGNAL_EXIT_BASE = 128;

// What this process does with the terminal's interrupt and quit signals (SIGINT, SIGQUIT) while
// a child runs; the child always starts with their default handling.
enum class TerminalInterrupts {
    // Ignored here, as system(3) does: a Ctrl-C at the child's own prompt (sudo's) ends the
    // child, and this process still reports how it ended.
    ignoredWhileTheChildRuns,
    // Left as they are: a Ctrl-C at the terminal ends this process together with the child.
    endThisProcessToo,
};

// Starts the executable at path (no PATH search) with arguments after argv[0] = path, with the
// process's standard streams and environment, and waits for it to end. Buffered standard output
// is flushed first, so that what this process printed comes before the child's output. Absent
// when the program could not be started; otherwise its exit status, or SIGNAL_EXIT_BASE plus
// the number of the signal that ended it.
[[nodiscard]] std::optional<int> startAndWait(const std::string& path, const std::vector<std::string>& arguments,
                                              TerminalInterrupts interrupts);

// Ends this process by signal with its default action, as if the signal had reached it
// directly, so that whoever runs it sees it ended the same way as its child.
[[noreturn]] void endBySignal(int signal);

}  // namespace sentrel::platform
