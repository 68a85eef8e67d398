// The duplicate-key scan that runs before a policy document is parsed: an object that holds the
// same key twice is ambiguous, so such a document is refused rather than read one way or the
// other. The scanner is not a validator; it checks structure only as far as it needs to find
// every object's keys and leaves the rest to the full parse that follows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sentrel {

// Objects and arrays nested deeper than this are refused. The scan descends one level per
// container, and the document parse and the serialiser that follow it recurse too; a policy
// needs three levels, so the bound only keeps a hostile document from exhausting the stack.
inline constexpr int MAX_JSON_NESTING_DEPTH = 512;

// True when the bytes are exactly one JSON value (whitespace around it allowed) in which no
// object holds two keys that are equal once decoded and compared under canonical equivalence,
// and no container is nested deeper than MAX_JSON_NESTING_DEPTH.
[[nodiscard]] bool jsonHasNoDuplicateKeys(std::span<const std::uint8_t> bytes);
[[nodiscard]] bool jsonHasNoDuplicateKeys(std::string_view bytes);

// The same bound on a document that is already parsed (the parser itself does not recurse):
// true when no container lies deeper than MAX_JSON_NESTING_DEPTH, the outermost container being
// level 1 as in the scan. It walks without recursion, so any depth is safe to measure; a
// document that passes is safe to hand to the recursive serialiser.
[[nodiscard]] bool jsonNestingWithinLimit(const nlohmann::json& document);

// Decodes one string token (both quotes included) with the parser that reads the policy
// document, so that the scan and the parse agree on escapes, surrogates and UTF-8; absent when
// the parser refuses it or it is not a string.
[[nodiscard]] std::optional<std::string> decodeJSONStringToken(std::string_view token);

}  // namespace sentrel
