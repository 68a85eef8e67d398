// Splits a child's output stream into lines as the page receives them: one event per line, the line
// ending kept on the line, and every line checked for UTF-8 before it is handed on as text.
#pragma once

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

// Feeds on the bytes of one stream, read by read, and hands out complete lines.
//
// A line ends at a newline. Where the buffered output holds no newline, a carriage return ends the
// line instead. A carriage return that is the last byte of a read is held back until the next read
// (or the end of the stream): when that read begins with "\n" the two end one line, otherwise the
// line ends at the carriage return, so that a "\r\n" split between two reads leaves no lone "\n"
// line behind. The ending stays on the line; whatever is left when the stream
// ends is the last line, without an ending. A line may be of any length: the search for an ending
// goes on from where the last read left it, so each byte is searched at most twice (once for a
// newline, once for a carriage return) however many reads a line spans.
class LineSplitter {
 public:
  // Appends one read's bytes and returns the lines that are complete now, in stream order.
  [[nodiscard]] std::vector<OutputLine> feed(std::string_view bytes);

  // The stream has ended: returns the rest as the last line, or nothing when no byte is left.
  [[nodiscard]] std::vector<OutputLine> finish();

  // How many bytes the search for line endings has looked at so far, for tests and benchmarks to
  // hold against the number of bytes fed.
  [[nodiscard]] std::uint64_t bytesSearched() const { return bytesSearched_; }

 private:
  // The first `ending` in pending_ at or after `from`, or npos; counts the bytes it looked at.
  size_t findFrom(char ending, size_t from);

  std::string pending_;
  std::uint64_t bytesSearched_ = 0;
  bool heldCarriageReturn_ = false;  // pending_ is one line ending in a "\r" that ended a read
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

}  // namespace installer::shell
