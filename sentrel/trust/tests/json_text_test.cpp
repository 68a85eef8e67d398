#include "sentrel/trust/json_text.h"

#include <malloc.h>
#include <string.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/platform/secure_memory.h"
#include "sentrel/trust/json_parse.h"

namespace sentrel {
namespace {

using nlohmann::json;

TEST(SerializeJson, CompactSortedAndSlashEscaped) {
    json value = {{"b", "/usr/local"}, {"a", json::array({1, true, nullptr, "x/y"})}, {"c", {{"z", 1}, {"y", 2}}}};
    EXPECT_EQ(serializeJson(value), R"({"a":[1,true,null,"x\/y"],"b":"\/usr\/local","c":{"y":2,"z":1}})");
}

TEST(SerializeJson, KeepsNonAsciiAsUtf8AndEscapesControlCharacters) {
    json value = {{"k", "caf\xC3\xA9\n\x01"}};
    EXPECT_EQ(serializeJson(value), "{\"k\":\"caf\xC3\xA9\\n\\u0001\"}");
}

TEST(SerializeJson, RefusesWhatHasNoJsonText) {
    EXPECT_FALSE(serializeJson(json{{"n", std::numeric_limits<double>::infinity()}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"n", json::array({std::nan("")})}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"s", "\xFF"}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"\xC3", 1}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"b", json::binary({1, 2})}}).has_value());
    EXPECT_FALSE(serializeJson(json{{"d", json(json::value_t::discarded)}}).has_value());
}

// Every ASCII byte alone, then texts that mix escapes, "/", non-ASCII and characters some
// writers escape (U+007F, U+2028): each counted as the serialiser really writes it.
TEST(SerializedTextLength, IsWhatTheSerialiserWritesBetweenTheQuotes) {
    struct Text {
        std::string name;
        std::string text;
    };
    std::vector<Text> texts;
    for (int byte = 0; byte < 0x80; ++byte) {
        texts.push_back({"byte_" + std::to_string(byte), std::string(1, static_cast<char>(byte))});
    }
    std::string longMixture;
    for (int round = 0; round < 1000; ++round) longMixture += "x/\"\n\x02\xC3\xA9";
    const std::vector<Text> mixed = {
        {"empty", ""},
        {"plain", "password"},
        {"closing_tag", "</script>"},
        {"path", "/usr/local/etc/sentrel"},
        {"quotes_and_backslashes", R"(say "\" and \\)"},
        {"an_escape_spelled_out", R"(\u0041\/)"},
        {"short_escapes", "\\b\b\t\n\f\r"},
        {"controls_among_text", std::string("a\0b\x01" "c\x1F" "d\x7F", 8)},
        {"two_byte", "caf\xC3\xA9"},
        {"three_byte", "\xE2\x82\xAC 5"},
        {"line_and_paragraph_separators", "\xE2\x80\xA8\xE2\x80\xA9"},
        {"four_byte", "\xF0\x9F\x98\x80/\xF0\x9F\x98\x80"},
        {"byte_order_mark_and_replacement_character", "\xEF\xBB\xBF\xEF\xBF\xBD"},
        {"long_mixture", longMixture},
    };
    texts.insert(texts.end(), mixed.begin(), mixed.end());
    for (const Text& text : texts) {
        std::optional<std::string> written = serializeJson(json(text.text));
        ASSERT_TRUE(written.has_value()) << text.name;
        EXPECT_EQ(serializedTextLength(text.text) + 2, written->size()) << text.name;
    }
}

// Text that is not UTF-8 has no JSON text to count, and no parsed document holds any.
TEST(SerializedTextLength, TextThatIsNotUtf8NeverComesFromAParse) {
    for (const char* text : {"\xFF", "db\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
        EXPECT_EQ(serializeJson(json(text)), std::nullopt) << text;
        EXPECT_TRUE(parseJson("\"" + std::string(text) + "\"").is_discarded()) << text;
    }
}

// ---- Requests and replies ----

TEST(JsonResponse, WritesCompactJsonWithEscapedSlashesAndControlCharacters) {
    std::string text = jsonResponse({{"ok", true}, {"value", "a/b\nc"}, {"n", 3}});
    EXPECT_EQ(text, R"({"n":3,"ok":true,"value":"a\/b\nc"})");
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(JsonResponse, ValuesWithoutJsonTextGiveTheFallbackExactly) {
    const std::vector<std::pair<const char*, nlohmann::json>> cases = {
        {"invalid UTF-8 value", {{"value", std::string("\xC3\x28")}}},
        {"invalid UTF-8 key", {{std::string("\xFF"), 1}}},
        {"NaN", {{"n", std::numeric_limits<double>::quiet_NaN()}}},
        {"infinity nested in an array", {{"a", nlohmann::json::array({1, std::numeric_limits<double>::infinity()})}}},
        {"negative infinity in a nested map", {{"m", {{"x", -std::numeric_limits<double>::infinity()}}}}},
        {"not an object", nlohmann::json::array({1, 2})},
        {"a bare text", nlohmann::json("ok")},
    };
    for (const auto& [name, value] : cases) {
        std::string text = jsonResponse(value);
        EXPECT_EQ(text, R"({"ok":false,"error":"response serialization failed"})") << name;
        EXPECT_EQ(text.size(), 52U) << name;
    }
}

TEST(WipeJsonTexts, ZeroesEveryStringAtAnyDepthWithoutRecursing) {
    json document = json::parse(R"({"a":["secret",{"b":"other"}],"c":"third","n":1})");
    wipeJsonTexts(document);
    EXPECT_EQ(document, json::parse(R"({"a":["",{"b":""}],"c":"","n":1})"));
    json deep = json::parse(std::string(100000, '[') + "\"x\"" + std::string(100000, ']'));
    wipeJsonTexts(deep);  // recursing would overflow the stack here
}

// ---- What serialising leaves in freed memory ----
//
// This test program replaces the global allocation functions so that, while a watch is on, every
// block given back is searched for the start of a secret before it is freed.

struct FreedMemoryWatch {
    bool on = false;
    std::string_view secretStart;
    int blocksHoldingIt = 0;
};
FreedMemoryWatch freedMemory;

void inspectFreed(void* block) {
    if (!freedMemory.on || block == nullptr) return;
    const std::size_t size = malloc_usable_size(block);
    const std::string_view start = freedMemory.secretStart;
    if (memmem(block, size, start.data(), start.size()) != nullptr) ++freedMemory.blocksHoldingIt;
}

// How many freed blocks held the first 32 bytes of secret while serialise ran; the result is
// wiped before the watch ends, so only what serialising gave up counts.
template <typename Serialise>
int freedCopiesOf(const std::string& secret, Serialise serialise) {
    freedMemory.secretStart = std::string_view(secret).substr(0, 32);
    freedMemory.blocksHoldingIt = 0;
    freedMemory.on = true;
    {
        std::optional<std::string> text = serialise();
        EXPECT_TRUE(text.has_value());
        if (text) {
            EXPECT_NE(text->find(std::string_view(secret).substr(0, 32)), std::string::npos);
            platform::wipeString(*text);
        }
    }
    freedMemory.on = false;
    return freedMemory.blocksHoldingIt;
}

// A secret long enough that the text must grow many times while it is written, with the slashes
// the writer escapes.
std::string longSecret() {
    std::string secret = "SECRET-VALUE-0123456789-abcdefgh/";
    while (secret.size() < 5000) secret += "more/secret-bytes-";
    return secret;
}

TEST(SerializeJson, TheWatchSeesWhatTheLibrarysOwnDumpLeavesBehind) {
    const std::string secret = longSecret();
    const json reply = {{"ok", true}, {"value", secret}};
    EXPECT_GT(freedCopiesOf(secret, [&] { return std::optional<std::string>(reply.dump()); }), 0)
        << "a growing library string frees its smaller buffers unwiped";
}

TEST(SerializeJson, LeavesNoCopyOfASecretInFreedMemory) {
    const std::string secret = longSecret();
    const struct {
        const char* name;
        json value;
    } cases[] = {
        {"a get reply", {{"ok", true}, {"value", secret}}},
        {"a run_profile reply", {{"ok", true}, {"environment", {{"API_KEY", secret}, {"DB_PASSWORD", secret + "2"}}}}},
        {"an unlock request", {{"op", "unlock"}, {"password", secret}}},
        {"a secret with escapes and non-ASCII text",
         {{"ok", true}, {"value", secret + "\n\"caf\xC3\xA9\"" + std::string(3000, '\x01')}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(freedCopiesOf(secret, [&] { return serializeJson(item.value); }), 0);
    }
}

// A text that turns out not to be UTF-8 part-way is refused, and what was written up to there
// is wiped before it is freed.
TEST(SerializeJson, ARefusedTextLeavesNoCopyBehind) {
    const std::string secret = longSecret();
    const json value = {{"a", secret}, {"b", "\xFF"}};
    freedMemory.secretStart = std::string_view(secret).substr(0, 32);
    freedMemory.blocksHoldingIt = 0;
    freedMemory.on = true;
    const bool refused = !serializeJson(value).has_value();
    freedMemory.on = false;
    EXPECT_TRUE(refused);
    EXPECT_EQ(freedMemory.blocksHoldingIt, 0);
}

}  // namespace
}  // namespace sentrel

// The replaced allocation functions (see FreedMemoryWatch); the array forms default to these.
// Kept out of line: inlined, the compiler would see a free of what operator new returned.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
    sentrel::inspectFreed(block);
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    sentrel::inspectFreed(block);
    std::free(block);
}
