#include "sentrel/trust/canonical_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace sentrel {
namespace {

// ICU takes 32-bit lengths; longer texts are not texts of this system.
bool fitsIcuLength(std::string_view bytes) {
    return bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
}

// The white space and line breaks that "blank" trims.
bool isTrimmedCharacter(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    switch (u_charType(c)) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// True when the bytes are well-formed UTF-8 and every code point in them satisfies the test.
template <typename Test>
bool everyCodePoint(std::string_view bytes, Test test) {
    if (!fitsIcuLength(bytes)) return false;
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

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    return everyCodePoint(bytes, [](UChar32) { return true; });
}

std::optional<std::string> canonicalForm(std::string_view text) {
    if (!isValidUtf8(text)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return std::nullopt;
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    std::optional<std::string> left = canonicalForm(a);
    std::optional<std::string> right = canonicalForm(b);
    return left && right && *left == *right;
}

bool isBlank(std::string_view text) { return everyCodePoint(text, isTrimmedCharacter); }

std::string_view trimmedText(std::string_view text) {
    if (!isValidUtf8(text)) return text;
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(data, next, length, c);
        if (!isTrimmedCharacter(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(data, start, previous, c);
        if (!isTrimmedCharacter(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace sentrel
