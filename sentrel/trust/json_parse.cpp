#include "sentrel/trust/json_parse.h"

namespace sentrel {

nlohmann::json parseJson(std::string_view text) {
    // Without exceptions, a refusal is a discarded value.
    return nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, false);
}

}  // namespace sentrel
