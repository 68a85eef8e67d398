// Splits a child's output stream into lines as the page receives them: one event per line, the line
// ending kept on the line, and every line checked for UTF-8 before it is handed on as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace installer::shell {

// One piece of a stream: a line that is valid UTF-8, or the raw bytes of a line that is not.
struct OutputLine {
  std::string bytes;
  bool validUtf8 = true;

  bool operator==(const OutputLine&) const = default;
};

// The most a line holds before its ending. A longer line reaches the page as several lines: every
// piece but the last holds MAX_LINE_BYTES bytes and no ending (less the at most 3 bytes of a UTF-8
// character that the cut would split, which begin the next piece), and the last holds the rest
// with the line's ending. So a worker printing one line without end is held back like one printing
// many: between two reads a splitter keeps at most MAX_LINE_BYTES + 1 bytes (a line's text and a
// held carriage return), and the read that takes the channel hub past its own bound
// (MAX_HELD_CHANNEL_BYTES) hands it at most that and one read more. The two bounds together bound
// what the host holds of a run's output: about MAX_HELD_CHANNEL_BYTES + 3 * MAX_LINE_BYTES, for
// the hub, the piece that went past its bound, and the two streams' splitters.
inline constexpr std::size_t MAX_LINE_BYTES = 1024 * 1024;

// Feeds on the bytes of one stream, read by read, and hands out complete lines.
//
// A line ends at a newline. Where the buffered output holds no newline, a carriage return ends the
// line instead. A carriage return that is the last byte of a read is held back until the next read
// (or the end of the stream): when that read begins with "\n" the two end one line, otherwise the
// line ends at the carriage return, so that a "\r\n" split between two reads leaves no lone "\n"
// line behind. The ending stays on the line; whatever is left when the stream ends is the last
// line, without an ending. A line is cut into pieces once it holds more than MAX_LINE_BYTES before
// its ending ("\n", "\r\n" or "\r"), whatever the reads it came in: the ending is never cut, and
// where the bytes are UTF-8 no character is, so a valid stream gives valid pieces. The search for
// an ending goes on from where the last read left it, so each byte is searched at most twice (once
// for a newline, once for a carriage return) however many reads a line spans.
class LineSplitter {
 public:
  // Appends one read's bytes and returns the lines that are complete now, in stream order.
  [[nodiscard]] std::vector<OutputLine> feed(std::string_view bytes);

  // The stream has ended: returns the rest as the last line, or nothing when no byte is left.
  [[nodiscard]] std::vector<OutputLine> finish();

  // How many bytes the search for line endings has looked at so far, for tests and benchmarks to
  // hold against the number of bytes fed.
  [[nodiscard]] std::uint64_t bytesSearched() const { return bytesSearched_; }

  // How many bytes wait for the rest of their line.
  [[nodiscard]] std::size_t pendingBytes() const { return pending_.size(); }

 private:
  // The first `ending` in pending_ at or after `from`, or npos; counts the bytes it looked at.
  size_t findFrom(char ending, size_t from);
  // Hands out pieces from the front of the line that begins at `start` while more than
  // MAX_LINE_BYTES of it come before `textEnd` (where its ending begins, or where the bytes held
  // so far end); returns where the rest of the line begins.
  size_t cutLongLine(std::vector<OutputLine>& lines, size_t start, size_t textEnd) const;

  std::string pending_;
  std::uint64_t bytesSearched_ = 0;
  bool heldCarriageReturn_ = false;  // pending_ is one line ending in a "\r" that ended a read
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

}  // namespace installer::shell
