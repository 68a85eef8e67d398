#include "installer/host/shell_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace installer::shell {

// A line in a failure message: its bytes as an escaped text, and whether it was handed on as text.
void PrintTo(const OutputLine& line, std::ostream* out) {
  *out << testing::PrintToString(line.bytes) << (line.validUtf8 ? "" : " (not UTF-8)");
}

namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<OutputLine> lines;
};

void PrintTo(const SplitCase& splitCase, std::ostream* out) { *out << splitCase.name; }

std::vector<OutputLine> splitAll(const std::vector<std::string>& reads) {
  LineSplitter splitter;
  std::vector<OutputLine> lines;
  for (const auto& read : reads) {
    for (auto& line : splitter.feed(read)) lines.push_back(std::move(line));
  }
  for (auto& line : splitter.finish()) lines.push_back(std::move(line));
  return lines;
}

OutputLine text(std::string bytes) { return OutputLine{std::move(bytes), true}; }
OutputLine notText(std::string bytes) { return OutputLine{std::move(bytes), false}; }

class LineSplitterTable : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTable, SplitsAsThePageExpects) {
  EXPECT_EQ(splitAll(GetParam().reads), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTable,
    testing::Values(
        SplitCase{"newlines", {"one\ntwo\n"}, {text("one\n"), text("two\n")}},
        SplitCase{"carriage_returns_without_newline", {"10%\r20%\r"}, {text("10%\r"), text("20%\r")}},
        SplitCase{"crlf_in_one_read", {"one\r\ntwo\r\n"}, {text("one\r\n"), text("two\r\n")}},
        SplitCase{"crlf_split_across_reads", {"one\r", "\ntwo\r", "\n"}, {text("one\r\n"), text("two\r\n")}},
        SplitCase{"carriage_return_then_text_in_next_read", {"one\r", "two\n"}, {text("one\r"), text("two\n")}},
        SplitCase{"carriage_return_then_crlf_in_next_read", {"one\r", "\r\n"}, {text("one\r"), text("\r\n")}},
        SplitCase{"held_carriage_return_survives_an_empty_read", {"one\r", "", "\n"}, {text("one\r\n")}},
        SplitCase{"newline_in_buffer_wins_over_earlier_carriage_return", {"a\rb\n"}, {text("a\rb\n")}},
        SplitCase{"line_split_across_many_reads", {"he", "ll", "o\nwor", "ld\n"}, {text("hello\n"), text("world\n")}},
        SplitCase{"no_final_line_end", {"first\nlast"}, {text("first\n"), text("last")}},
        SplitCase{"trailing_carriage_return_at_end_of_stream", {"done\r"}, {text("done\r")}},
        SplitCase{"empty_lines_are_lines", {"\n\n"}, {text("\n"), text("\n")}},
        SplitCase{"nothing_written", {}, {}},
        SplitCase{"empty_reads", {"", "", ""}, {}},
        SplitCase{"multibyte_split_across_reads", {"caf\xC3", "\xA9\n"}, {text("caf\xC3\xA9\n")}},
        SplitCase{"invalid_utf8_line_between_valid_ones", {"ok\nbad\xFF\nok2\n"},
                  {text("ok\n"), notText("bad\xFF\n"), text("ok2\n")}},
        SplitCase{"overlong_encoding_is_not_text", {"\xC0\xAF\n"}, {notText("\xC0\xAF\n")}},
        SplitCase{"surrogate_is_not_text", {"\xED\xA0\x80\n"}, {notText("\xED\xA0\x80\n")}},
        SplitCase{"truncated_sequence_at_end_of_stream", {"x\xE2\x82"}, {notText("x\xE2\x82")}},
        SplitCase{"nul_byte_is_text", {std::string("a\0b\n", 4)}, {text(std::string("a\0b\n", 4))}}),
    [](const testing::TestParamInfo<SplitCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(LineSplitter, LongLineIsKeptWhole) {
  const std::string longLine(1 << 20, 'x');
  LineSplitter splitter;
  for (size_t offset = 0; offset < longLine.size(); offset += 4096) {
    EXPECT_TRUE(splitter.feed(std::string_view(longLine).substr(offset, 4096)).empty());
  }
  const auto lines = splitter.feed("\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].bytes, longLine + "\n");
}

// Output as a worker writes it, read in the runner's 8 KiB pieces: the search for line endings must
// look at each byte a bounded number of times, whatever the lines' lengths.
struct SearchCase {
  const char* name;
  std::string output;
  size_t lines;  // how many lines the output splits into, the last unended one included
};

void PrintTo(const SearchCase& searchCase, std::ostream* out) { *out << searchCase.name; }

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t n = 0; n < times; ++n) text += piece;
  return text;
}

class LineSplitterSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(LineSplitterSearch, LooksAtEachByteAtMostTwice) {
  constexpr size_t READ_BYTES = 8192;
  const std::string& output = GetParam().output;
  LineSplitter splitter;
  std::string joined;
  size_t count = 0;
  const auto take = [&](std::vector<OutputLine> lines) {
    for (const auto& line : lines) {
      joined += line.bytes;
      ++count;
    }
  };
  for (size_t offset = 0; offset < output.size(); offset += READ_BYTES) {
    take(splitter.feed(std::string_view(output).substr(offset, READ_BYTES)));
  }
  take(splitter.finish());
  EXPECT_EQ(joined, output);
  EXPECT_EQ(count, GetParam().lines);
  EXPECT_LE(splitter.bytesSearched(), 2 * output.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterSearch,
    testing::Values(
        SearchCase{"eight_mebibyte_line_without_ending", std::string(8 << 20, 'x'), 1},
        SearchCase{"eight_mebibyte_line_then_newline", std::string(8 << 20, 'x') + "\n", 1},
        SearchCase{"progress_bar_of_carriage_returns", repeated("progress 42%\r", 100000) + "done", 100001},
        SearchCase{"many_short_lines", repeated("y\n", 1 << 20), 1 << 20},
        SearchCase{"long_lines_ended_by_crlf", repeated(std::string(50000, 'z') + "\r\n", 100), 100}),
    [](const testing::TestParamInfo<SearchCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(LineSplitter, FinishLeavesNothingBehind) {
  LineSplitter splitter;
  EXPECT_TRUE(splitter.feed("partial").empty());
  EXPECT_EQ(splitter.finish().size(), 1u);
  EXPECT_TRUE(splitter.finish().empty());
}

}  // namespace
}  // namespace installer::shell
