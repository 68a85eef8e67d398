// The controlling terminal: the only place the broker ever reads a password from.
#pragma once

#include <cstddef>
#include <optional>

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

// The same text with every ill-formed UTF-8 sequence replaced by U+FFFD; every intermediate
// buffer is wiped, so secrets can pass through.
[[nodiscard]] SecretBytes secretUtf8WithReplacement(const SecretBytes& bytes);

}  // namespace sentrel::platform
