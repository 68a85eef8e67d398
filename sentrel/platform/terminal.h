// The terminal: the only place the broker ever reads a password from, and where a token typed
// by hand is read with echo off.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "sentrel/platform/secret_bytes.h"

namespace sentrel::platform {

// Whether the process has a controlling terminal: "/dev/tty" opens read-only. The descriptor is
// closed at once; nothing is read, written or changed on the terminal.
[[nodiscard]] bool hasControllingTerminal();

// Shows prompt on the controlling terminal and reads one line with echo off (libbsd's
// readpassphrase, which refuses to fall back to standard input), keeping at most capacity - 1
// bytes of it. The bytes come back as UTF-8 text, every ill-formed sequence replaced by U+FFFD;
// the read buffer is zero-filled before the read and wiped after it on every path. Absent when
// the read fails. An interrupt at the prompt restores the terminal's echo before the signal
// takes its course.
[[nodiscard]] std::optional<SecretBytes> readPassphrase(const char* prompt, std::size_t capacity);

// The most of a line that the terminal's line discipline keeps while it is being typed; the
// bytes typed past it are dropped without a sign, so a line of this length may have been cut.
inline constexpr std::size_t TERMINAL_LINE_CAP = 4095;

// One line as read from a descriptor.
struct InputLine {
    SecretBytes bytes;      // without its line feed
    bool anyByte = false;   // whether a byte came before the input ended
    bool lineFeed = false;  // whether a line feed ended it (not the end of the input)
};

// Reads one line from fd, a terminal, with echo off: the terminal's echo is turned off (and
// whatever was typed before, shown as it was typed, discarded), prompt is shown on the terminal,
// and the line is read as the terminal's line editing delivers it. The terminal's mode is put
// back on every way out. A signal that would end or stop the process while it waits (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGTSTP and the others a terminal raises) first puts the mode back
// and drops what was typed, then takes its course; after a stop the prompt is shown again.
// Signals the process ignores stay ignored. Every buffer the line passed through is wiped. An
// empty line comes back when the read fails or a handler of the caller's took the signal.
[[nodiscard]] InputLine readHiddenLine(int fd, std::string_view prompt);

// The same text with every ill-formed UTF-8 sequence replaced by U+FFFD; every intermediate
// buffer is wiped, so secrets can pass through.
[[nodiscard]] SecretBytes secretUtf8WithReplacement(const SecretBytes& bytes);

}  // namespace sentrel::platform
