// The one JSON writer of the broker's stored formats, records, requests and replies: compact,
// object keys in ascending byte order, and "/" written as "\/" inside strings, which readers of
// the existing files and peers expect.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sentrel {

// Absent when the value holds a non-finite number, a binary or discarded value, or text that is
// not valid UTF-8: such a value has no JSON text, and writing "null" or replacement characters
// in its place would change it. The text is built in place: no copy of it, whole or in part, is
// left behind in freed memory, so a caller that wipes the result has wiped every copy.
[[nodiscard]] std::optional<std::string> serializeJson(const nlohmann::json& value);

}  // namespace sentrel
