#include "sentrel/platform/dlopen_note.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sentrel::platform {
namespace {

std::uint32_t wordAt(const std::vector<char>& bytes, std::size_t offset) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    return word;
}

nlohmann::json objectOf(const DlopenDependency& library) {
    return {{"soname", {library.soname}},
            {"feature", library.feature},
            {"description", library.description},
            {"priority", dlopenPriorityText(library.priority)}};
}

// The note's bytes as ELF lays out a note: owner and description lengths, type, the owner "FDO"
// with its NUL, then the text with its NUL, padded with zeros to a multiple of four.
template <std::uint32_t TextBytes, std::size_t Count>
void expectElfNoteOf(const DlopenNote<TextBytes>& note, const std::array<DlopenDependency, Count>& libraries) {
    std::vector<char> bytes(sizeof note);
    std::memcpy(bytes.data(), &note, sizeof note);
    ASSERT_EQ(bytes.size(), 16 + (TextBytes + 3) / 4 * 4);
    EXPECT_EQ(alignof(DlopenNote<TextBytes>), 4u);
    EXPECT_EQ(wordAt(bytes, 0), 4u);
    EXPECT_EQ(wordAt(bytes, 4), TextBytes);
    EXPECT_EQ(wordAt(bytes, 8), 0x407c0c0au);
    EXPECT_EQ(std::string(bytes.data() + 12, 4), std::string("FDO", 4));
    const std::string text(bytes.data() + 16);
    EXPECT_EQ(text.size() + 1, TextBytes) << "one NUL ends the text";
    for (std::size_t index = 16 + text.size(); index < bytes.size(); ++index) {
        EXPECT_EQ(bytes[index], '\0') << "byte " << index << " after the text";
    }
    nlohmann::json expected = nlohmann::json::array();
    for (const DlopenDependency& library : libraries) expected.push_back(objectOf(library));
    EXPECT_EQ(nlohmann::json::parse(text, nullptr, false), expected) << text;
}

// Sonames one byte longer each, so that the text ends at every offset within its last word.
constexpr std::array<DlopenDependency, 1> ENDS_AT_0{{{"liba.so.1", "a", "first", DlopenPriority::required}}};
constexpr std::array<DlopenDependency, 1> ENDS_AT_1{{{"libab.so.1", "a", "first", DlopenPriority::required}}};
constexpr std::array<DlopenDependency, 1> ENDS_AT_2{{{"libabc.so.1", "a", "first", DlopenPriority::required}}};
constexpr std::array<DlopenDependency, 1> ENDS_AT_3{{{"libabcd.so.1", "a", "first", DlopenPriority::required}}};
constexpr std::array<DlopenDependency, 3> THREE_LIBRARIES{{
    {"libone.so.1", "one", "the first library, with blanks", DlopenPriority::required},
    {"libtwo.so.2", "two", "the second library", DlopenPriority::recommended},
    {"libthree.so.3", "three", "the third library", DlopenPriority::suggested},
}};

// The note built for the list, checked; gives where its text ends within its last word.
template <const auto& Libraries>
std::uint32_t expectNoteFor(const char* name) {
    SCOPED_TRACE(name);
    constexpr auto note = dlopenNote<dlopenNoteTextBytes(Libraries)>(Libraries);
    expectElfNoteOf(note, Libraries);
    return dlopenNoteTextBytes(Libraries) % 4;
}

TEST(DlopenNote, IsLaidOutAsAnElfNoteWhereverItsTextEnds) {
    std::vector<std::uint32_t> textEnds = {expectNoteFor<ENDS_AT_0>("liba.so.1"), expectNoteFor<ENDS_AT_1>("libab.so.1"),
                                           expectNoteFor<ENDS_AT_2>("libabc.so.1"),
                                           expectNoteFor<ENDS_AT_3>("libabcd.so.1")};
    std::sort(textEnds.begin(), textEnds.end());
    EXPECT_EQ(textEnds, (std::vector<std::uint32_t>{0, 1, 2, 3})) << "the cases cover every end";
}

TEST(DlopenNote, NamesEveryLibraryOfItsListInOrderWithItsPriority) {
    (void)expectNoteFor<THREE_LIBRARIES>("three libraries");
}

}  // namespace
}  // namespace sentrel::platform
