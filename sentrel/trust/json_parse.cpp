#include "sentrel/trust/json_parse.h"

namespace sentrel {

nlohmann::json parseJson(std::string_view text) {
    // The library's lexer takes a NUL byte for the end of its input and would read a text only up
    // to its first one, whatever follows; JSON allows a raw NUL nowhere, so such a text is none.
    if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    // Without exceptions, a refusal is a discarded value.
    return nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, false);
}

}  // namespace sentrel
