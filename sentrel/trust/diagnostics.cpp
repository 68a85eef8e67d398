#include "sentrel/trust/diagnostics.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sentrel {

void err(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 10);
    line.append("sentrel: ").append(message).push_back('\n');
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void die(std::string_view message, int code) {
    err(message);
    std::exit(code);
}

}  // namespace sentrel
