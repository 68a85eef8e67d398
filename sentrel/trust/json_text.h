// The one JSON writer of the broker's stored formats, records, requests and replies: compact,
// object keys in ascending byte order, and "/" written as "\/" inside strings, which readers of
// the existing files and peers expect.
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

}  // namespace sentrel
