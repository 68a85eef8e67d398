/*
 * Scans JSON bytes once, by recursive descent with an index into a borrowed span, refusing a
 * repeated object key or too deep a nesting, and measures an already parsed document's nesting
 * with an explicit stack. Each object keeps a set of its keys' canonical forms. A key is decoded
 * by passing its raw token, quotes included, to the parser the document will go through, so the
 * scan and the parse agree on what a key spells. Values that are neither containers nor strings
 * are only delimited here.
 */
#include "sentrel/trust/strict_json.h"

#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/json_parse.h"

namespace sentrel {
namespace {

constexpr std::uint8_t QUOTE = 0x22;
constexpr std::uint8_t BACKSLASH = 0x5C;

bool isJSONWhitespace(std::uint8_t byte) { return byte == 0x20 || byte == 0x09 || byte == 0x0A || byte == 0x0D; }

bool isHexDigit(std::uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'F') || (byte >= 'a' && byte <= 'f');
}

// The bytes that end a primitive run without being part of it.
bool endsPrimitive(std::uint8_t byte) { return byte == ',' || byte == ']' || byte == '}' || isJSONWhitespace(byte); }

// One pass over the bytes, which stay the caller's for the length of the scan.
class JSONDuplicateKeyDetector {
public:
    explicit JSONDuplicateKeyDetector(std::span<const std::uint8_t> source) : bytes(source) {}

    [[nodiscard]] bool acceptsOneValue();

private:
    void skipWhitespace();
    [[nodiscard]] bool consume(std::uint8_t byte);
    [[nodiscard]] bool atEnd() const { return index >= bytes.size(); }
    [[nodiscard]] bool parseJSONValueRejectingDuplicates(int depth);
    [[nodiscard]] bool parseJSONObjectRejectingDuplicates(int depth);
    [[nodiscard]] bool parseJSONArrayRejectingDuplicates(int depth);
    [[nodiscard]] std::optional<std::string> parseJSONString();
    [[nodiscard]] bool parseJSONPrimitiveRejectingDuplicates();

    std::span<const std::uint8_t> bytes;
    // Position of the next unread byte; each accepted step advances it, and after a failed step
    // its value no longer matters since the whole scan fails.
    std::size_t index = 0;
};

}  // namespace

bool jsonHasNoDuplicateKeys(std::span<const std::uint8_t> bytes) {
    JSONDuplicateKeyDetector detector(bytes);
    return detector.acceptsOneValue();
}

bool jsonHasNoDuplicateKeys(std::string_view bytes) {
    return jsonHasNoDuplicateKeys(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool jsonNestingWithinLimit(const nlohmann::json& document) {
    // Each pending value with the number of containers around it.
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&document, 0}};
    // Only containers are checked, each adding one level for its members, so in [[1]] the outer
    // array is level 1 and the inner level 2, the levels the scan gives.
    while (!pending.empty()) {
        const auto [value, around] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        if (around + 1 > MAX_JSON_NESTING_DEPTH) return false;
        for (const nlohmann::json& inner : *value) pending.emplace_back(&inner, around + 1);
    }
    return true;
}

std::optional<std::string> decodeJSONStringToken(std::string_view token) {
    // nlohmann accepts a top-level string as it stands.
    nlohmann::json decoded = parseJson(token);
    if (!decoded.is_string()) return std::nullopt;
    return decoded.get<std::string>();
}

bool JSONDuplicateKeyDetector::acceptsOneValue() {
    skipWhitespace();
    if (!parseJSONValueRejectingDuplicates(0)) return false;
    skipWhitespace();
    // Trailing bytes other than whitespace refuse the input, so "{} {}" or "1 2" is not one value.
    return atEnd();
}

void JSONDuplicateKeyDetector::skipWhitespace() {
    while (!atEnd() && isJSONWhitespace(bytes[index])) ++index;
}

bool JSONDuplicateKeyDetector::consume(std::uint8_t byte) {
    if (atEnd() || bytes[index] != byte) return false;
    ++index;
    return true;
}

// depth counts the containers around the value; a container at depth MAX is the deepest allowed.
bool JSONDuplicateKeyDetector::parseJSONValueRejectingDuplicates(int depth) {
    skipWhitespace();
    if (atEnd()) return false;
    // The first byte picks the branch; a container's depth is its caller's plus one, so in
    // {"a":[1]} the object is checked at 1 and the array at 2.
    switch (bytes[index]) {
        case '{':
            return parseJSONObjectRejectingDuplicates(depth + 1);
        case '[':
            return parseJSONArrayRejectingDuplicates(depth + 1);
        case QUOTE:
            return parseJSONString().has_value();
        default:
            return parseJSONPrimitiveRejectingDuplicates();
    }
}

bool JSONDuplicateKeyDetector::parseJSONObjectRejectingDuplicates(int depth) {
    // Checked before the brace is consumed, so level 513 is refused unread.
    if (depth > MAX_JSON_NESTING_DEPTH) return false;
    if (!consume('{')) return false;
    skipWhitespace();
    if (consume('}')) return true;
    // Canonical forms, so that differently composed spellings of one key collide.
    std::unordered_set<std::string> keys;
    for (;;) {
        std::optional<std::string> key = parseJSONString();
        if (!key) return false;
        std::optional<std::string> canonical = canonicalForm(*key);
        if (!canonical || !keys.insert(std::move(*canonical)).second) return false;
        skipWhitespace();
        if (!consume(':')) return false;
        skipWhitespace();
        // Members are parsed at the object's depth, so a member container lands one level deeper.
        if (!parseJSONValueRejectingDuplicates(depth)) return false;
        skipWhitespace();
        if (consume('}')) return true;
        if (!consume(',')) return false;
        skipWhitespace();
    }
}

bool JSONDuplicateKeyDetector::parseJSONArrayRejectingDuplicates(int depth) {
    if (depth > MAX_JSON_NESTING_DEPTH) return false;
    if (!consume('[')) return false;
    skipWhitespace();
    if (consume(']')) return true;
    for (;;) {
        // Also reached right after a comma, so in [1,] the value parser meets ']' and its empty
        // primitive run fails.
        if (!parseJSONValueRejectingDuplicates(depth)) return false;
        skipWhitespace();
        if (consume(']')) return true;
        if (!consume(',')) return false;
        skipWhitespace();
    }
}

std::optional<std::string> JSONDuplicateKeyDetector::parseJSONString() {
    const std::size_t start = index;
    if (!consume(QUOTE)) return std::nullopt;
    for (;;) {
        if (atEnd()) return std::nullopt;
        const std::uint8_t byte = bytes[index++];
        if (byte == QUOTE) break;
        // Whatever byte follows a backslash is stepped over here, so an escaped quote does not end
        // the token.
        if (byte == BACKSLASH) {
            if (atEnd()) return std::nullopt;
            const std::uint8_t letter = bytes[index++];
            if (letter == 'u') {
                // index is at most size here, so the subtraction cannot wrap; fewer than four
                // bytes left refuses the token.
                if (bytes.size() - index < 4) return std::nullopt;
                for (int digit = 0; digit < 4; ++digit) {
                    if (!isHexDigit(bytes[index++])) return std::nullopt;
                }
            }
            // Other escape letters are judged by the decoding below.
        } else if (byte < 0x20) {
            // A raw control byte inside a string is refused; JSON requires it escaped.
            return std::nullopt;
        }
    }
    const auto* token = reinterpret_cast<const char*>(bytes.data() + start);
    // start is the opening quote and index is just past the closing one, so the token carries both
    // quotes.
    return decodeJSONStringToken(std::string_view(token, index - start));
}

bool JSONDuplicateKeyDetector::parseJSONPrimitiveRejectingDuplicates() {
    const std::size_t start = index;
    while (!atEnd() && !endsPrimitive(bytes[index])) ++index;
    // An empty run, as when a value position holds ',' ']' or '}', fails; the run's content is
    // left to the full parse.
    return index > start;
}

}  // namespace sentrel
