/*
 * Checks LineSplitter, which turns a stream of reads into OutputLine values, each holding a line's
 * bytes and whether they are valid UTF-8. Every test feeds reads through feed(), collects what
 * each call returns, and calls finish() to flush a last unended line or held carriage return. The
 * tables fix where lines end (newline, carriage return, CRLF even across reads), which bytes count
 * as text, and how lines longer than MAX_LINE_BYTES are cut into pieces. They also check that
 * bytesSearched() and pendingBytes() stay bounded for any read size.
 */
#include "installer/host/shell_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace installer::shell {

// A line in a failure message: its bytes as an escaped text, and whether it was handed on as text.
void PrintTo(const OutputLine& line, std::ostream* out) {
  *out << testing::PrintToString(line.bytes) << (line.validUtf8 ? "" : " (not UTF-8)");
}

namespace {

// One table row: reads are fed in order, and lines is the whole output after finish().
struct SplitCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<OutputLine> lines;
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const SplitCase& splitCase, std::ostream* out) { *out << splitCase.name; }

// Flattens feed() and finish() output into one list; without finish(), a last line without an
// ending would be missing, as in no_final_line_end.
std::vector<OutputLine> splitAll(const std::vector<std::string>& reads) {
  LineSplitter splitter;
  std::vector<OutputLine> lines;
  for (const auto& read : reads) {
    for (auto& line : splitter.feed(read)) lines.push_back(std::move(line));
  }
  for (auto& line : splitter.finish()) lines.push_back(std::move(line));
  return lines;
}

// text() expects validUtf8 true, notText() false.
OutputLine text(std::string bytes) { return OutputLine{std::move(bytes), true}; }
OutputLine notText(std::string bytes) { return OutputLine{std::move(bytes), false}; }

class LineSplitterTable : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTable, SplitsAsThePageExpects) {
  EXPECT_EQ(splitAll(GetParam().reads), GetParam().lines);
}

// A newline later in the same read wins over an earlier carriage return, so "a\rb\n" is one line,
// while a carriage return with no newline after it in its read ends a line. A read ending in \r
// keeps that byte until a later non-empty read or finish() shows whether \n follows. Overlong
// forms, surrogates and sequences cut off by the end of the stream are not text; a NUL byte is.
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

// 1 << 20 bytes fed 4096 at a time produce nothing until the newline, then one line of 1 MiB plus
// the newline; this holds only if MAX_LINE_BYTES is at least 1 MiB.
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

// Concatenates piece the given number of times; reserve keeps the build to one allocation.
std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t n = 0; n < times; ++n) text += piece;
  return text;
}

class LineSplitterSearch : public testing::TestWithParam<SearchCase> {};

// Feeds the output in 8192-byte reads like the runner. joined == output shows no byte is lost or
// doubled, and the line count checks where the cuts fall.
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
  // bytesSearched() may revisit bytes after a read boundary, but never more than twice over the
  // whole output in total. Rescanning a pending line from its start on every read would break this
  // for the long-line rows.
  EXPECT_LE(splitter.bytesSearched(), 2 * output.size());
}

// The counts are 100000 lines ended by \r plus "done"; 1 << 20 lines of "y\n"; and 100 lines of
// 50000 z's ended by CRLF. The 8 MiB rows rely on MAX_LINE_BYTES dividing 8 MiB evenly, with the
// newline joining the last full piece as in exactly_the_bound_then_newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterSearch,
    testing::Values(
        SearchCase{"eight_mebibyte_line_without_ending", std::string(8 << 20, 'x'), (8 << 20) / MAX_LINE_BYTES},
        SearchCase{"eight_mebibyte_line_then_newline", std::string(8 << 20, 'x') + "\n", (8 << 20) / MAX_LINE_BYTES},
        SearchCase{"progress_bar_of_carriage_returns", repeated("progress 42%\r", 100000) + "done", 100001},
        SearchCase{"many_short_lines", repeated("y\n", 1 << 20), 1 << 20},
        SearchCase{"long_lines_ended_by_crlf", repeated(std::string(50000, 'z') + "\r\n", 100), 100}),
    [](const testing::TestParamInfo<SearchCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Lines about as long as a line may be, each split the same way whether it comes whole, in the
// runner's reads, in reads that fall anywhere, or byte by byte; the splitter never keeps much more
// than a line's worth, and still looks at each byte at most twice.
constexpr size_t BOUND = MAX_LINE_BYTES;

// One byte per character, so cuts in these fall exactly at the bound.
std::string xs(size_t count) { return std::string(count, 'x'); }

using Lines = std::vector<OutputLine>;

// Output and expected lines come from functions called in the test body, so strings about the
// bound's size are built for each case when it runs.
struct PieceCase {
  const char* name;
  std::string (*output)();
  Lines (*lines)();
};

void PrintTo(const PieceCase& pieceCase, std::ostream* out) { *out << pieceCase.name; }

// With 1-byte reads every carriage return ends a read, so each one is held and then settled by the
// next byte.
constexpr size_t READ_SIZES[] = {0 /* all at once */, 8192, 4099, 1};

// Splits the output in reads of `readBytes` (all at once for 0), checking what is kept between them.
Lines splitInReads(std::string_view output, size_t readBytes) {
  LineSplitter splitter;
  Lines lines;
  // 0 means one feed of the whole output. Otherwise, for example, BOUND + 2 bytes in reads of 4099
  // take ceil((BOUND + 2) / 4099) feeds, the last one short.
  const size_t step = readBytes == 0 ? std::max<size_t>(output.size(), 1) : readBytes;
  size_t mostPending = 0;
  for (size_t offset = 0; offset < output.size(); offset += step) {
    for (auto& line : splitter.feed(output.substr(offset, step))) lines.push_back(std::move(line));
    // Sampled after every feed, the moment the most is held.
    mostPending = std::max(mostPending, splitter.pendingBytes());
  }
  for (auto& line : splitter.finish()) lines.push_back(std::move(line));
  // At most a line's text and a held carriage return.
  EXPECT_LE(mostPending, BOUND + 1) << "reads of " << readBytes;
  // Applies the same bound as LineSplitterSearch, here for every read size, 1-byte reads included.
  EXPECT_LE(splitter.bytesSearched(), 2 * output.size()) << "reads of " << readBytes;
  return lines;
}

// A failing comparison of lines a mebibyte long names the first line that differs, briefly.
void expectSameLines(const Lines& actual, const Lines& expected, size_t readBytes) {
  // Tags every failure below with the read size.
  SCOPED_TRACE("reads of " + std::to_string(readBytes) + " bytes (0: all at once)");
  EXPECT_EQ(actual.size(), expected.size());
  // Compares only the common prefix; a size difference was already reported above.
  for (size_t n = 0; n < std::min(actual.size(), expected.size()); ++n) {
    if (actual[n] == expected[n]) continue;
    // Prints sizes and at most the last 8 bytes of each line instead of strings a mebibyte long.
    ADD_FAILURE() << "line " << n << ": " << actual[n].bytes.size() << " bytes"
                  << (actual[n].validUtf8 ? "" : " (not UTF-8)") << " ending in "
                  << testing::PrintToString(actual[n].bytes.substr(actual[n].bytes.size() - std::min<size_t>(8, actual[n].bytes.size())))
                  << ", expected " << expected[n].bytes.size() << " bytes" << (expected[n].validUtf8 ? "" : " (not UTF-8)")
                  << " ending in "
                  << testing::PrintToString(expected[n].bytes.substr(expected[n].bytes.size() - std::min<size_t>(8, expected[n].bytes.size())));
    // Stops at the first differing line, keeping the failure short.
    return;
  }
}

class LongLinePieces : public testing::TestWithParam<PieceCase> {};

TEST_P(LongLinePieces, AreCutAtTheBoundWhateverTheReads) {
  const std::string output = GetParam().output();
  const Lines expected = GetParam().lines();
  // Every case is split at each read size and must give the same lines each time.
  for (const size_t readBytes : READ_SIZES) expectSameLines(splitInReads(output, readBytes), expected, readBytes);
}

// BOUND + 1 x's give a piece of BOUND bytes, then "x". Line endings do not count toward the bound,
// so BOUND x's plus CRLF stay one line. A valid character that would cross the bound moves whole
// into the next piece. An unfinished sequence moves too, and its piece is then not text. A byte or
// surrogate already invalid at the bound is cut as bytes, and the pieces holding its bytes are
// flagged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongLinePieces,
    testing::Values(
        PieceCase{"exactly_the_bound_then_newline", [] { return xs(BOUND) + "\n"; },
                  [] { return Lines{text(xs(BOUND) + "\n")}; }},
        PieceCase{"exactly_the_bound_without_ending", [] { return xs(BOUND); }, [] { return Lines{text(xs(BOUND))}; }},
        PieceCase{"bound_plus_one_then_newline", [] { return xs(BOUND + 1) + "\n"; },
                  [] { return Lines{text(xs(BOUND)), text("x\n")}; }},
        PieceCase{"bound_plus_one_without_ending", [] { return xs(BOUND + 1); },
                  [] { return Lines{text(xs(BOUND)), text("x")}; }},
        PieceCase{"three_bounds_and_five_then_newline", [] { return xs(3 * BOUND + 5) + "\n"; },
                  [] { return Lines{text(xs(BOUND)), text(xs(BOUND)), text(xs(BOUND)), text("xxxxx\n")}; }},
        PieceCase{"three_bounds_and_five_without_ending", [] { return xs(3 * BOUND + 5); },
                  [] { return Lines{text(xs(BOUND)), text(xs(BOUND)), text(xs(BOUND)), text("xxxxx")}; }},
        PieceCase{"short_lines_around_a_long_one", [] { return "before\n" + xs(BOUND + 1) + "\nafter\n"; },
                  [] { return Lines{text("before\n"), text(xs(BOUND)), text("x\n"), text("after\n")}; }},
        PieceCase{"crlf_after_exactly_the_bound", [] { return xs(BOUND) + "\r\n"; },
                  [] { return Lines{text(xs(BOUND) + "\r\n")}; }},
        PieceCase{"crlf_after_bound_plus_one", [] { return xs(BOUND + 1) + "\r\n"; },
                  [] { return Lines{text(xs(BOUND)), text("x\r\n")}; }},
        PieceCase{"carriage_return_after_exactly_the_bound", [] { return xs(BOUND) + "\rnext"; },
                  [] { return Lines{text(xs(BOUND) + "\r"), text("next")}; }},
        PieceCase{"carriage_return_after_bound_plus_one", [] { return xs(BOUND + 1) + "\rnext"; },
                  [] { return Lines{text(xs(BOUND)), text("x\r"), text("next")}; }},
        PieceCase{"carriage_return_as_the_last_byte_of_a_piece", [] { return xs(BOUND - 1) + "\r" + "xxxxx\n"; },
                  [] { return Lines{text(xs(BOUND - 1) + "\r"), text("xxxxx\n")}; }},
        PieceCase{"two_byte_character_across_the_bound", [] { return xs(BOUND - 1) + "\xC3\xA9\n"; },
                  [] { return Lines{text(xs(BOUND - 1)), text("\xC3\xA9\n")}; }},
        PieceCase{"three_byte_character_across_the_bound", [] { return xs(BOUND - 2) + "\xE2\x82\xAC!"; },
                  [] { return Lines{text(xs(BOUND - 2)), text("\xE2\x82\xAC!")}; }},
        PieceCase{"four_byte_character_three_bytes_before_the_bound", [] { return xs(BOUND - 3) + "\xF0\x9F\x98\x80\n"; },
                  [] { return Lines{text(xs(BOUND - 3)), text("\xF0\x9F\x98\x80\n")}; }},
        PieceCase{"four_byte_character_ending_at_the_bound", [] { return xs(BOUND - 4) + "\xF0\x9F\x98\x80z\n"; },
                  [] { return Lines{text(xs(BOUND - 4) + "\xF0\x9F\x98\x80"), text("z\n")}; }},
        PieceCase{"invalid_byte_at_the_bound", [] { return xs(BOUND - 1) + "\xFFok\n"; },
                  [] { return Lines{notText(xs(BOUND - 1) + "\xFF"), text("ok\n")}; }},
        PieceCase{"lone_continuation_byte_at_the_bound", [] { return xs(BOUND - 1) + "\x80z\n"; },
                  [] { return Lines{notText(xs(BOUND - 1) + "\x80"), text("z\n")}; }},
        PieceCase{"truncated_sequence_across_the_bound", [] { return xs(BOUND - 1) + "\xE2\x82z\n"; },
                  [] { return Lines{text(xs(BOUND - 1)), notText("\xE2\x82z\n")}; }},
        PieceCase{"surrogate_across_the_bound_is_cut_as_bytes", [] { return xs(BOUND - 2) + "\xED\xA0\x80\n"; },
                  [] { return Lines{notText(xs(BOUND - 2) + "\xED\xA0"), notText("\x80\n")}; }}),
    [](const testing::TestParamInfo<PieceCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Characters of every width, so that the cuts fall in each kind of character: a valid stream gives
// valid pieces, none longer than the bound nor shorter than the bound less a character's first
// bytes, and joined they are the stream.
TEST(LongLinePieces, OfValidUtf8AreValidAndJoinedAreTheLine) {
  const std::string characters = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
  std::string line;
  while (line.size() < 3 * BOUND + 7) line += characters;
  for (const std::string& output : {line, line + "\n"}) {
    for (const size_t readBytes : READ_SIZES) {
      SCOPED_TRACE("reads of " + std::to_string(readBytes) + " bytes (0: all at once)" +
                   (output.back() == '\n' ? ", ended" : ", without ending"));
      const Lines pieces = splitInReads(output, readBytes);
      ASSERT_EQ(pieces.size(), 4u);
      std::string joined;
      for (size_t n = 0; n < pieces.size(); ++n) {
        EXPECT_TRUE(pieces[n].validUtf8) << "piece " << n;
        // Only the last piece may have one byte more, room for the newline of the ended output.
        EXPECT_LE(pieces[n].bytes.size(), BOUND + (n + 1 == pieces.size() ? 1 : 0)) << "piece " << n;
        if (n + 1 < pieces.size()) {
          // A cut moved back before a four-byte character's first byte leaves at most 3 bytes of
          // the bound unused.
          EXPECT_GE(pieces[n].bytes.size(), BOUND - 3) << "piece " << n;
        }
        joined += pieces[n].bytes;
      }
      // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing megabytes of both strings.
      EXPECT_TRUE(joined == output) << "the pieces joined are not the output";
    }
  }
}

// A second finish() returns nothing, because the first one emptied the splitter.
TEST(LineSplitter, FinishLeavesNothingBehind) {
  LineSplitter splitter;
  EXPECT_TRUE(splitter.feed("partial").empty());
  EXPECT_EQ(splitter.finish().size(), 1u);
  EXPECT_TRUE(splitter.finish().empty());
}

}  // namespace
}  // namespace installer::shell
