#include "sentrel/trust/canonical_text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "sentrel/platform/unicode.h"

namespace sentrel {
namespace {

// No ASCII character decomposes or combines with another: an ASCII text is its own NFC form.
bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The white space and line breaks that "blank" trims. In ASCII the only space separator is
// U+0020 and there is no line or paragraph separator, so only a character beyond it needs ICU.
bool isTrimmedCharacter(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85) return true;
    if (c < 0x80) return false;
    switch (platform::unicodeCalls().charType(c)) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool isValidUtf8(std::string_view bytes) { return platform::isWellFormedUtf8(bytes); }

std::optional<std::string> canonicalForm(std::string_view text) {
    if (!isValidUtf8(text)) return std::nullopt;
    if (isAscii(text)) return std::string(text);
    const platform::UnicodeCalls& icu = platform::unicodeCalls();
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = icu.nfcInstance(&status);
    if (U_FAILURE(status) || nfc == nullptr) return std::nullopt;
    // Valid UTF-8 takes at most one UTF-16 unit per byte, so nothing is substituted or cut.
    std::u16string source(text.size(), u'\0');
    int32_t sourceLength = 0;
    icu.fromUtf8WithSubstitution(source.data(), static_cast<int32_t>(source.size()), &sourceLength, text.data(),
                                 static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // The normal form's length is asked first: composition exclusions make some texts longer.
    const int32_t normalizedLength = icu.normalize(nfc, source.data(), sourceLength, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string normalized(static_cast<std::size_t>(normalizedLength), u'\0');
    status = U_ZERO_ERROR;
    icu.normalize(nfc, source.data(), sourceLength, normalized.data(), normalizedLength, &status);
    if (U_FAILURE(status) || normalized.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
        return std::nullopt;
    }
    // At most three bytes of UTF-8 for each UTF-16 unit.
    std::string result(normalized.size() * 3, '\0');
    int32_t resultLength = 0;
    icu.toUtf8(result.data(), static_cast<int32_t>(result.size()), &resultLength, normalized.data(),
               normalizedLength, &status);
    if (U_FAILURE(status)) return std::nullopt;
    result.resize(static_cast<std::size_t>(resultLength));
    return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    std::optional<std::string> left = canonicalForm(a);
    std::optional<std::string> right = canonicalForm(b);
    return left && right && *left == *right;
}

bool isBlank(std::string_view text) { return platform::everyCodePoint(text, isTrimmedCharacter); }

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
        // The text is valid, so the last character begins at the last byte that is no
        // continuation byte (stepping back with ICU's own macro would call into its library).
        int32_t previous = end - 1;
        while (previous > start && U8_IS_TRAIL(data[previous])) --previous;
        int32_t next = previous;
        UChar32 c = 0;
        U8_NEXT(data, next, length, c);
        if (!isTrimmedCharacter(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace sentrel
