#include "sentrel/trust/json_text.h"

#include <cmath>

#include "sentrel/platform/secure_memory.h"

namespace sentrel {
namespace {

// Non-finite numbers, binary values and discarded values have no JSON text of their own (the
// library would write null, a made-up object or a marker in their place).
bool hasJsonText(const nlohmann::json& value) {
    if (value.is_binary() || value.is_discarded()) return false;
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (!hasJsonText(element)) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> serializeJson(const nlohmann::json& value) {
    if (!hasJsonText(value)) return std::nullopt;
    std::string text;
    try {
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // Outside strings compact JSON holds no "/", so every one found belongs to a string.
    std::string escaped;
    escaped.reserve(text.size() * 2);  // never grows, so no unwiped copy is left behind
    for (char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    // Replies and requests may carry a secret; the caller wipes what it gets, this copy is ours.
    platform::wipeString(text);
    return escaped;
}

}  // namespace sentrel
