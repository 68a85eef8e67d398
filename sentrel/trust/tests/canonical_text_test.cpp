#include "sentrel/trust/canonical_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sentrel {
namespace {

TEST(IsBlank, ExactlyTheSeparatorsTabsLineEndsAndNextLine) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {" \t\n\v\f\r", true},
        {"\xC2\x85", true},               // U+0085 next line
        {"\xC2\xA0", true},               // U+00A0 no-break space (Zs)
        {"\xE3\x80\x80", true},           // U+3000 ideographic space (Zs)
        {"\xE2\x80\xA8\xE2\x80\xA9", true},  // U+2028, U+2029 (Zl, Zp)
        {"\xE2\x80\x8B", false},          // U+200B zero-width space is a format character
        {"\xEF\xBB\xBF", false},          // U+FEFF
        {"\xE1\xA0\x8E", false},          // U+180E, no longer a space separator
        {"\x1C", false},                  // file separator: a control, not in the list
        {std::string("\0", 1), false},
        {" x ", false},
        {"\xFF", false},                  // not UTF-8: not blank, refused elsewhere
        {" \t\xC3", false},              // blank up to a cut-off sequence
    };
    for (const auto& [text, blank] : cases) EXPECT_EQ(isBlank(text), blank) << text;
}

TEST(TrimmedText, RemovesWhatIsBlankFromBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"{\"ok\":true}", "{\"ok\":true}"},
        {" \t{\"ok\":true}\r\n", "{\"ok\":true}"},
        {"\xE2\x80\xA8" "a b\xC2\x85", "a b"},           // line separator, next line
        {"\xC2\xA0x\xE3\x80\x80", "x"},              // no-break and ideographic spaces
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},           // a zero-width space is no blank
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},           // nor at the end
        {" caf\xC3\xA9\xE3\x80\x80", "caf\xC3\xA9"},      // a letter of two bytes ends it
        {"\xF0\x9F\x94\x91\xC2\x85\xC2\xA0", "\xF0\x9F\x94\x91"},  // a character of four bytes
        {" \n\r ", ""},
        {" \xFF ", " \xFF "},                          // not text: unchanged
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimmedText(text), trimmed) << text;
}

TEST(CanonicalForm, EquivalentSpellingsShareOneFormAndInvalidBytesHaveNone) {
    EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_TRUE(canonicallyEqual("\xE2\x84\xAB", "\xC3\x85"));  // angstrom sign and A with ring
    EXPECT_FALSE(canonicallyEqual("caf\xC3\xA9", "CAF\xC3\x89"));
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));  // compatibility only, not canonical
    EXPECT_FALSE(canonicallyEqual("a\xFF", "a\xFE"));       // no replacement makes these equal
    EXPECT_FALSE(canonicallyEqual("\xFF", "\xFF"));
    for (const char* invalid : {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
        EXPECT_FALSE(isValidUtf8(invalid)) << invalid;
        EXPECT_FALSE(canonicalForm(invalid).has_value()) << invalid;
    }
    EXPECT_TRUE(isValidUtf8(std::string("a\0b", 3)));
    EXPECT_EQ(canonicalForm(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(CanonicalTextSet, KeepsTheFirstSpellingAndRefusesEquivalents) {
    CanonicalTextSet set;
    EXPECT_TRUE(set.insert("cafe\xCC\x81"));
    EXPECT_FALSE(set.insert("caf\xC3\xA9"));
    EXPECT_FALSE(set.insert("\xFF"));
    EXPECT_TRUE(set.contains("caf\xC3\xA9"));
    EXPECT_EQ(set.texts(), (std::vector<std::string>{"cafe\xCC\x81"}));
}

}  // namespace
}  // namespace sentrel
