/*
 * Checks the strict JSON helpers against tables of documents. jsonHasNoDuplicateKeys scans raw
 * text and must refuse duplicate keys (after escape decoding and canonical equivalence), broken
 * structure, bad UTF-8, other encodings and nesting past MAX_JSON_NESTING_DEPTH.
 * jsonNestingWithinLimit measures an already parsed nlohmann::json and must agree with the scan at
 * the limit. decodeJSONStringToken turns one quoted token into UTF-8 bytes or nothing. Each table
 * row carries its name, so a failing expectation says which document broke.
 */
#include "sentrel/trust/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sentrel {
namespace {

// One row: a label printed on failure, the raw bytes handed over unchanged, and whether the
// function under test must return true.
struct ScanCase {
    const char* name;
    std::string document;
    bool accepted;
};

// Wraps inner in depth copies of open and close, so nested(2, "[", "]") gives "[[]]". With open
// {"a": and inner {} each wrapper adds one object level, so depth MAX-1 yields exactly MAX
// objects.
std::string nested(int depth, const std::string& open, const std::string& close, const std::string& inner = "") {
    std::string document;
    for (int level = 0; level < depth; ++level) document += open;
    document += inner;
    for (int level = 0; level < depth; ++level) document += close;
    return document;
}

// count copies of element in one array.
std::string siblings(int count, const std::string& element) {
    // Commas go before every element but the first, so siblings(3, "[]") gives "[[],[],[]]"; that
    // is two levels deep however many elements it holds.
    std::string document = "[";
    for (int index = 0; index < count; ++index) document += (index == 0 ? "" : ",") + element;
    return document + "]";
}

// Raw UTF-8 bytes; the two accent spellings are canonically equivalent, and the table expects keys
// spelt with them to count as one key.
const std::string BOM = "\xEF\xBB\xBF";
const std::string E_ACUTE = "\xC3\xA9";              // U+00E9
const std::string E_COMBINING_ACUTE = "e\xCC\x81";   // e + U+0301

std::vector<ScanCase> scanCases() {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes of the UTF-16 rows; a plain literal would end the
    // std::string at the first NUL.
    return {
        {"duplicate key", R"({"a":1,"a":2})", false},
        {"duplicate after escape decoding", R"({"a":1,"\u0061":2})", false},
        {"duplicate canonically equivalent raw", "{\"" + E_ACUTE + "\":1,\"" + E_COMBINING_ACUTE + "\":2}", false},
        {"duplicate canonically equivalent escaped", R"({"\u00e9":1,"e\u0301":2})", false},
        {"duplicate surrogate pair and raw", "{\"\\uD83D\\uDE00\":1,\"\xF0\x9F\x98\x80\":2}", false},
        {"duplicate deep inside", R"({"a":[{"b":{"c":1,"c":2}}]})", false},
        {"case differs", R"({"A":1,"a":2})", true},
        {"space differs", R"({" a":1,"a":2})", true},
        {"same key in nested object", R"({"a":{"a":1}})", true},
        {"same key in sibling objects", R"([{"a":1},{"a":2}])", true},
        {"keys differing after a NUL", R"({"a\u0000b":1,"a\u0000c":2})", true},
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"empty object with spaces", "{ \t\r\n }", true},
        {"empty array with spaces", "[ \n ]", true},
        {"surrounded by whitespace", " \t\r\n{\"a\":[1,2]}\r\n\t ", true},
        {"empty document", "", false},
        {"whitespace only", " \t\n", false},
        {"trailing comma in object", R"({"a":1,})", false},
        {"trailing comma in array", "[1,]", false},
        {"leading comma in array", "[,1]", false},
        {"member without colon", R"({"a" 1})", false},
        {"key not a string", "{a:1}", false},
        {"byte after the value", "{} x", false},
        {"second value", "{}{}", false},
        {"line feed after the value", "{}\n", true},
        {"top-level string", R"("text")", true},
        {"top-level number", "-1.5e3", true},
        {"top-level true", "true", true},
        {"top-level false", "false", true},
        {"top-level null", "null", true},
        {"misspelt literal tru", "[tru]", true},
        {"misspelt literal nul", "nul", true},
        {"raw line feed in string", "[\"a\nb\"]", false},
        {"raw tab in string", "[\"a\tb\"]", false},
        {"escaped line feed and tab", R"(["a\nb\tc"])", true},
        {"escaped quote does not end the token", R"({"a\"b":1,"a\"c":2})", true},
        {"non-hex digit in \\u", R"(["\u00g0"])", false},
        {"\\u cut short by the end", R"(["\u00)", false},
        {"unterminated string", R"(["abc)", false},
        {"backslash at the end", "[\"abc\\", false},
        {"escape letter outside JSON", R"(["\x41"])", false},
        {"lone high surrogate", R"(["\uD800"])", false},
        {"lone low surrogate", R"(["\uDC00"])", false},
        {"surrogate pair", R"(["\uD83D\uDE00"])", true},
        {"invalid UTF-8 in a key", "{\"\xFF\":1}", false},
        {"invalid UTF-8 in a value", "[\"\xC3\"]", false},
        {"encoded surrogate in UTF-8", "[\"\xED\xA0\x80\"]", false},
        {"overlong UTF-8", "[\"\xC0\xAF\"]", false},
        {"byte-order mark before an object", BOM + "{}", false},
        {"byte-order mark before a non-empty object", BOM + R"({"a":1})", false},
        {"byte-order mark before an array", BOM + "[1]", false},
        {"UTF-16LE object", "{\0}\0"s, false},
        {"UTF-16LE object with byte-order mark", "\xFF\xFE{\0}\0"s, false},
        {"UTF-16BE object", "\0{\0}"s, false},
        {"arrays nested to the limit", nested(MAX_JSON_NESTING_DEPTH, "[", "]"), true},
        {"arrays nested past the limit", nested(MAX_JSON_NESTING_DEPTH + 1, "[", "]"), false},
        {"objects nested to the limit", nested(MAX_JSON_NESTING_DEPTH - 1, R"({"a":)", "}", "{}"), true},
        {"objects nested past the limit", nested(MAX_JSON_NESTING_DEPTH, R"({"a":)", "}", "{}"), false},
        {"a million open brackets", std::string(1000000, '['), false},
        {"a million nested arrays", nested(1000000, "[", "]"), false},
    };
}

TEST(JsonHasNoDuplicateKeys, TableOfDocuments) {
    // EXPECT does not stop the loop, so every row runs even after one fails, and the streamed name
    // labels the failing row.
    for (const ScanCase& scan : scanCases()) {
        EXPECT_EQ(jsonHasNoDuplicateKeys(scan.document), scan.accepted) << scan.name;
    }
}

// The parsed-document measure agrees with the scan at the limit, and measures far past it
// without recursing.
TEST(JsonNestingWithinLimit, TableOfParsedDocuments) {
    // The mixed row repeats a two-level wrapper MAX/2+1 times, giving MAX+2 levels for even MAX
    // and MAX+1 for odd, so it is past the limit either way. The deep-branch row hides MAX arrays
    // under an object, MAX+1 levels, after a shallow member, so the measure must not stop at the
    // first branch.
    const std::vector<ScanCase> cases = {
        {"a scalar", "7", true},
        {"arrays nested to the limit", nested(MAX_JSON_NESTING_DEPTH, "[", "]"), true},
        {"arrays nested past the limit", nested(MAX_JSON_NESTING_DEPTH + 1, "[", "]"), false},
        {"objects nested to the limit", nested(MAX_JSON_NESTING_DEPTH - 1, R"({"a":)", "}", "{}"), true},
        {"objects nested past the limit", nested(MAX_JSON_NESTING_DEPTH, R"({"a":)", "}", "{}"), false},
        {"objects and arrays mixed past the limit", nested(MAX_JSON_NESTING_DEPTH / 2 + 1, R"({"a":[)", "]}"), false},
        {"the deep branch after a shallow one",
         R"({"a":1,"b":)" + nested(MAX_JSON_NESTING_DEPTH, "[", "]") + "}", false},
        {"a hundred thousand arrays side by side", siblings(100000, "[]"), true},
        {"a hundred thousand nested arrays", nested(100000, "[", "]"), false},
    };
    for (const ScanCase& scan : cases) {
        // A null callback and allow_exceptions false make a parse error return a discarded value
        // instead of throwing; the assert keeps every row a test of nesting, not of parsing.
        const nlohmann::json document = nlohmann::json::parse(scan.document, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << scan.name;
        EXPECT_EQ(jsonNestingWithinLimit(document), scan.accepted) << scan.name;
    }
}

TEST(DecodeJSONStringToken, DecodesEscapesAndRefusesWhatTheParserRefuses) {
    EXPECT_EQ(decodeJSONStringToken(R"("a\u0062\/c\n")"), "ab/c\n");
    EXPECT_EQ(decodeJSONStringToken(R"("\uD83D\uDE00")"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(decodeJSONStringToken(R"("")"), "");
    EXPECT_FALSE(decodeJSONStringToken(R"("\q")").has_value());
    EXPECT_FALSE(decodeJSONStringToken("\"\xFF\"").has_value());
    EXPECT_FALSE(decodeJSONStringToken("12").has_value());  // a token that is not a string
}

}  // namespace
}  // namespace sentrel
