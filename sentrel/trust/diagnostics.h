// The broker's only way to report on standard error, and its process exit codes.
#pragma once

#include <string_view>

namespace sentrel {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_GENERIC = 1,
    EXIT_USAGE = 2,
    EXIT_UNREACHABLE = 3,
    EXIT_REFUSED = 4,
    EXIT_SECURITY = 5,
    EXIT_ALREADY_SERVING = 6,
};

// Writes "sentrel: ", the message and one line feed to descriptor 2 as a single write, so that
// it is never interleaved or held in a buffer. A failed write is ignored, and a standard error
// whose reader has gone raises no SIGPIPE, so that die still exits with its code.
void err(std::string_view message);

// err(message), then the normal process exit with code, which flushes buffered standard output.
[[noreturn]] void die(std::string_view message, int code = EXIT_GENERIC);

}  // namespace sentrel
