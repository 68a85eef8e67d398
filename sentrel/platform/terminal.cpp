#include "sentrel/platform/terminal.h"

#include <bsd/readpassphrase.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "sentrel/platform/run_time_libraries.h"
#include "sentrel/platform/shared_library.h"
#include "sentrel/platform/unicode.h"

namespace sentrel::platform {
namespace {

// libbsd's readpassphrase, loaded by the commands that prompt. The header gives only its type;
// naming the function directly would make the program link the library again.
decltype(&::readpassphrase) readpassphraseCall() {
    static const auto call = [] {
        decltype(&::readpassphrase) found = nullptr;
        SharedLibrary::required(PASSWORD_PROMPT_DEPENDENCY.soname).require("readpassphrase", found);
        return found;
    }();
    return call;
}

}  // namespace

bool hasControllingTerminal() {
    // Read-only and no other flag: only whether a controlling terminal exists is asked.
    int fd = ::open("/dev/tty", O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<SecretBytes> readPassphrase(const char* prompt, std::size_t capacity) {
    const auto readpassphrase = readpassphraseCall();
    SecretBytes buffer(capacity);  // zero-filled, wiped when it goes
    char* text = reinterpret_cast<char*>(buffer.data());
    if (readpassphrase(prompt, text, capacity, RPP_REQUIRE_TTY) == nullptr) return std::nullopt;
    SecretBytes line(buffer.data(), ::strnlen(text, capacity));
    return secretUtf8WithReplacement(line);
}

SecretBytes secretUtf8WithReplacement(const SecretBytes& bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return SecretBytes();
    SecretBytes text(bytes.size() * 3);
    const std::optional<std::size_t> length = utf8WithReplacementInto(
        bytes.view(), reinterpret_cast<char*>(text.data()), text.size());
    if (!length) return SecretBytes();
    text.resize(*length);
    return text;
}

}  // namespace sentrel::platform
