/*
 * Gives the program ICU's functions, loaded from the shared library once at the first call, and
 * rewrites bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD. Well-formed input is
 * copied straight into the caller's buffer, and the library is never touched. Other input goes to
 * UTF-16 with substitution and then back to UTF-8 in the caller's buffer. The UTF-16 in between is
 * wiped on every path out.
 */
#include "sentrel/platform/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sentrel/platform/run_time_libraries.h"
#include "sentrel/platform/secure_memory.h"
#include "sentrel/platform/shared_library.h"

// The headers rename every function to carry the library's major version (u_charType is
// u_charType_72 in ICU 72), and the library exports only those names.
#define SENTREL_ICU_TEXT(name) #name
// Two levels make the argument's versioned renaming expand before it is turned into text, so the
// looked-up name carries the version suffix.
#define SENTREL_ICU_SYMBOL(name) SENTREL_ICU_TEXT(name)

namespace sentrel::platform {
namespace {

UnicodeCalls loadUnicodeCalls() {
    const SharedLibrary library = SharedLibrary::required(UNICODE_DEPENDENCY.soname);
    UnicodeCalls calls{};
    library.require(SENTREL_ICU_SYMBOL(u_charType), calls.charType);
    library.require(SENTREL_ICU_SYMBOL(u_strFromUTF8WithSub), calls.fromUtf8WithSubstitution);
    library.require(SENTREL_ICU_SYMBOL(u_strToUTF8), calls.toUtf8);
    library.require(SENTREL_ICU_SYMBOL(unorm2_getNFCInstance), calls.nfcInstance);
    library.require(SENTREL_ICU_SYMBOL(unorm2_normalize), calls.normalize);
    return calls;
}

}  // namespace

const UnicodeCalls& unicodeCalls() {
    // A function-local static is initialised once, by the first caller, so the library is looked
    // up at most once.
    static const UnicodeCalls calls = loadUnicodeCalls();
    return calls;
}

std::optional<std::size_t> utf8WithReplacementInto(std::string_view bytes, char* out, std::size_t capacity) {
    // Three output bytes per input byte must still fit ICU's 32-bit lengths.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return std::nullopt;
    // The check applies to well-formed input too: 10 bytes need a capacity of 30, and 29 gives
    // 29/3 = 9 < 10, which is refused.
    if (capacity / 3 < bytes.size()) return std::nullopt;
    if (isWellFormedUtf8(bytes)) {
        if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
        return bytes.size();
    }
    const UnicodeCalls& icu = unicodeCalls();
    const auto length = static_cast<int32_t>(bytes.size());
    // At most one UTF-16 unit per input byte, and at most three output bytes per unit.
    std::vector<UChar> units(bytes.size() + 1, 0);
    int32_t unitCount = 0;
    int32_t textLength = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.fromUtf8WithSubstitution(units.data(), static_cast<int32_t>(units.size()), &unitCount, bytes.data(), length,
                                 0xFFFD, nullptr, &status);
    if (U_SUCCESS(status)) {
        // ICU takes a 32-bit capacity, so a larger buffer is clamped to INT32_MAX.
        const auto room = static_cast<int32_t>(std::min<std::size_t>(capacity, std::numeric_limits<int32_t>::max()));
        // A buffer too small leaves status as an ICU failure, which turns into absent below.
        icu.toUtf8(out, room, &textLength, units.data(), unitCount, &status);
    }
    // The wipe comes before both returns, so failed conversions are wiped too.
    wipeMemory(units.data(), units.size() * sizeof(UChar));
    if (U_FAILURE(status)) return std::nullopt;
    return static_cast<std::size_t>(textLength);
}

}  // namespace sentrel::platform
