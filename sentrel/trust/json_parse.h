// The one JSON reader: every stored document, request, reply and provider output is parsed here,
// so that the library's parser is built for one kind of input. Each further kind would add its
// own copy of the parser and lexer to the signed image, which every peer reads per request.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sentrel {

// The value the text holds, or a discarded value when the text is not exactly one JSON value
// (surrounding whitespace allowed); a text that holds a NUL byte anywhere is none. Never throws.
[[nodiscard]] nlohmann::json parseJson(std::string_view text);

// The same for bytes read from a file or a pipe.
[[nodiscard]] inline nlohmann::json parseJson(std::span<const std::uint8_t> bytes) {
    return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace sentrel
