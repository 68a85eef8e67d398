// Unicode beyond ASCII, through ICU's common library. The program does not link it: most
// commands handle ASCII texts alone, which need no library, and only a text beyond ASCII loads it.
#pragma once

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace sentrel::platform {

// The ICU functions the program calls. The headers give only their types; naming a function
// directly would make the program link the library again.
struct UnicodeCalls {
    decltype(&::u_charType) charType;
    decltype(&::u_strFromUTF8WithSub) fromUtf8WithSubstitution;
    decltype(&::u_strToUTF8) toUtf8;
    decltype(&::unorm2_getNFCInstance) nfcInstance;
    decltype(&::unorm2_normalize) normalize;
};

// The library of the version the program was built against, loaded at the first call. When it
// is missing or lacks one of the functions, the program ends (endForUnusableLibrary).
[[nodiscard]] const UnicodeCalls& unicodeCalls();

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF) and every code point in them satisfies the test. The walk needs no library; ICU takes
// 32-bit lengths, and longer texts are not texts of this system.
template <typename Test>
[[nodiscard]] bool everyCodePoint(std::string_view bytes, Test test) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t index = 0;
    while (index < length) {
        UChar32 c = 0;
        U8_NEXT(data, index, length, c);  // negative for any ill-formed sequence, surrogates included
        if (c < 0 || !test(c)) return false;
    }
    return true;
}

[[nodiscard]] inline bool isWellFormedUtf8(std::string_view bytes) {
    return everyCodePoint(bytes, [](UChar32) { return true; });
}

// Writes the bytes as UTF-8 into out, every ill-formed sequence replaced by U+FFFD, and returns
// the length written; absent when the text does not fit (out needs three bytes for each byte of
// input) or ICU fails. Well-formed bytes come back unchanged without the library. The UTF-16 that
// the replacement passes through is wiped, so secrets can pass through too.
[[nodiscard]] std::optional<std::size_t> utf8WithReplacementInto(std::string_view bytes, char* out,
                                                                std::size_t capacity);

}  // namespace sentrel::platform
