#include "sentrel/trust/json_text.h"

#include <cmath>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

#include "sentrel/platform/secure_memory.h"
#include "sentrel/trust/canonical_text.h"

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

// Where the library's serialiser writes: the text is collected straight into one string, "/"
// escaped on the way, and a string that must grow wipes the buffer it gives up. The library's
// own dump grows its string by reallocation and frees each smaller buffer as it was, and a
// reply or request may carry a secret.
class WipingJsonOutput final : public std::streambuf {
public:
    explicit WipingJsonOutput(std::string& text) : text_(text) {}

protected:
    int_type overflow(int_type character) override {
        if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
        const char c = traits_type::to_char_type(character);
        append(std::string_view(&c, 1));
        return character;
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override {
        append(std::string_view(data, static_cast<std::size_t>(count)));
        return count;
    }

private:
    // Outside strings compact JSON holds no "/", so every one written belongs to a string.
    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t slash = bytes.find('/');
            const std::size_t plain = slash == std::string_view::npos ? bytes.size() : slash;
            platform::appendWiping(text_, bytes.data(), plain);
            if (slash == std::string_view::npos) return;
            platform::appendWiping(text_, "\\/", 2);
            bytes.remove_prefix(slash + 1);
        }
    }

    std::string& text_;
};

}  // namespace

std::optional<std::string> serializeJson(const nlohmann::json& value) {
    if (!hasJsonText(value)) return std::nullopt;
    std::string text;
    try {
        WipingJsonOutput output(text);
        std::ostream stream(&output);
        // A stream without a field width gives the compact form; non-ASCII text is written as
        // UTF-8, and text that is not UTF-8 throws.
        stream << value;
        if (!stream) {
            platform::wipeString(text);
            return std::nullopt;
        }
    } catch (const nlohmann::json::exception&) {
        platform::wipeString(text);
        return std::nullopt;
    }
    // Moved, not copied: a copy would leave this buffer to be freed unwiped.
    return std::optional<std::string>(std::move(text));
}

std::size_t serializedTextLength(std::string_view text) {
    std::size_t length = 0;
    for (const char byte : text) {
        switch (byte) {
            case '"':
            case '\\':
            case '/':
            case '\b':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
                length += 2;
                break;
            default:
                length += static_cast<unsigned char>(byte) < 0x20 ? 6 : 1;
        }
    }
    return length;
}

std::string jsonResponse(const nlohmann::json& object) {
    if (!object.is_object()) return std::string(RESPONSE_SERIALIZATION_FALLBACK);
    std::optional<std::string> text = serializeJson(object);
    if (!text || !isValidUtf8(*text)) return std::string(RESPONSE_SERIALIZATION_FALLBACK);
    return std::move(*text);
}

void wipeJsonTexts(nlohmann::json& document) {
    std::vector<nlohmann::json*> pending{&document};
    while (!pending.empty()) {
        nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            platform::wipeString(value->get_ref<std::string&>());
        } else if (value->is_structured()) {
            for (nlohmann::json& inner : *value) pending.push_back(&inner);
        }
    }
}

}  // namespace sentrel
