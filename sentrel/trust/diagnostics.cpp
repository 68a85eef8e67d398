#include "sentrel/trust/diagnostics.h"

#include <unistd.h>

#include <cstdlib>

#include "sentrel/platform/stream_write.h"

namespace sentrel {

void err(std::string_view message) {
    // A standard error whose reader has gone must not end the process by SIGPIPE, so that die
    // still exits with its code.
    (void)platform::writeWithoutSigpipe(STDERR_FILENO, {"sentrel: ", message, "\n"});
}

void die(std::string_view message, int code) {
    err(message);
    std::exit(code);
}

}  // namespace sentrel
