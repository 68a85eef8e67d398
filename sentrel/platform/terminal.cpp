#include "sentrel/platform/terminal.h"

#include <bsd/readpassphrase.h>
#include <fcntl.h>
#include <unistd.h>

#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "sentrel/platform/secure_memory.h"

namespace sentrel::platform {

bool hasControllingTerminal() {
    // Read-only and no other flag: only whether a controlling terminal exists is asked.
    int fd = ::open("/dev/tty", O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<SecretBytes> readPassphrase(const char* prompt, std::size_t capacity) {
    SecretBytes buffer(capacity);  // zero-filled, wiped when it goes
    char* text = reinterpret_cast<char*>(buffer.data());
    if (::readpassphrase(prompt, text, capacity, RPP_REQUIRE_TTY) == nullptr) return std::nullopt;
    SecretBytes line(buffer.data(), ::strnlen(text, capacity));
    return secretUtf8WithReplacement(line);
}

SecretBytes secretUtf8WithReplacement(const SecretBytes& bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return SecretBytes();
    const auto length = static_cast<int32_t>(bytes.size());
    // At most one UTF-16 unit per input byte, and at most three output bytes per unit.
    std::vector<UChar> units(bytes.size() + 1, 0);
    int32_t unitCount = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &unitCount,
                         reinterpret_cast<const char*>(bytes.data()), length, 0xFFFD, nullptr, &status);
    SecretBytes text(static_cast<std::size_t>(unitCount) * 3 + 1);
    int32_t textLength = 0;
    if (U_SUCCESS(status)) {
        u_strToUTF8(reinterpret_cast<char*>(text.data()), static_cast<int32_t>(text.size()), &textLength,
                    units.data(), unitCount, &status);
    }
    wipeMemory(units.data(), units.size() * sizeof(UChar));
    if (U_FAILURE(status)) return SecretBytes();
    text.resize(static_cast<std::size_t>(textLength));
    return text;
}

}  // namespace sentrel::platform
