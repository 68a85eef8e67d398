// The one JSON writer of the broker's stored formats, records, requests and replies: compact,
// object keys in ascending byte order, and "/" written as "\/" inside strings, which readers of
// the existing files and peers expect; and the wipe of the texts a parsed document holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sentrel {

// Absent when the value holds a non-finite number, a binary or discarded value, or text that is
// not valid UTF-8: such a value has no JSON text, and writing "null" or replacement characters
// in its place would change it. The text is built in place: no copy of it, whole or in part, is
// left behind in freed memory, so a caller that wipes the result has wiped every copy.
[[nodiscard]] std::optional<std::string> serializeJson(const nlohmann::json& value);

// The length of text as serializeJson writes it between a string's quotes, counted without
// writing anything: each byte stands for itself except the quote, the backslash and "/" (two
// bytes each) and the control characters below U+0020 (two bytes for \b, \t, \n, \f and \r,
// six for the \u00XX of the others). Exact for UTF-8 text, the only text a parsed document
// holds; other text has no JSON text at all.
[[nodiscard]] std::size_t serializedTextLength(std::string_view text);

// The 52-byte reply used whenever a value has no JSON text.
inline constexpr std::string_view RESPONSE_SERIALIZATION_FALLBACK =
    R"({"ok":false,"error":"response serialization failed"})";

// The compact JSON text of a top-level object, the text of every reply and of every request that
// carries arguments. Never fails: anything that is not an object, or holds a non-finite number
// or text that is not valid UTF-8, gives RESPONSE_SERIALIZATION_FALLBACK.
[[nodiscard]] std::string jsonResponse(const nlohmann::json& object);

// Zeroes every string value in a parsed document, at any depth and without recursion, so that no
// field value or password outlives the document in freed memory. Keys are names, not values, and
// stay as they are.
void wipeJsonTexts(nlohmann::json& document);

}  // namespace sentrel
