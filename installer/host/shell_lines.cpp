#include "installer/host/shell_lines.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace installer::shell {

namespace {

OutputLine makeLine(std::string bytes) {
  const bool valid = isValidUtf8(bytes);
  return OutputLine{std::move(bytes), valid};
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  if (static_cast<size_t>(length) != bytes.size()) return false;
  int32_t offset = 0;
  while (offset < length) {
    UChar32 codePoint = 0;
    U8_NEXT(data, offset, length, codePoint);
    if (codePoint < 0) return false;
  }
  return true;
}

size_t LineSplitter::cutLongLine(std::vector<OutputLine>& lines, size_t start, size_t textEnd) const {
  while (textEnd - start > MAX_LINE_BYTES) {
    // A character that the cut would split goes whole to the next piece: a piece that ends in the
    // first bytes of a valid sequence is cut before them; bytes that are no UTF-8 are cut anywhere.
    const auto* data = reinterpret_cast<const uint8_t*>(pending_.data() + start);
    auto length = static_cast<int32_t>(MAX_LINE_BYTES);
    U8_TRUNCATE_IF_INCOMPLETE(data, 0, length);
    lines.push_back(makeLine(pending_.substr(start, static_cast<size_t>(length))));
    start += static_cast<size_t>(length);
  }
  return start;
}

size_t LineSplitter::findFrom(char ending, size_t from) {
  const size_t found = pending_.find(ending, from);
  bytesSearched_ += (found == std::string::npos ? pending_.size() : found + 1) - from;
  return found;
}

std::vector<OutputLine> LineSplitter::feed(std::string_view bytes) {
  std::vector<OutputLine> lines;
  if (bytes.empty()) return lines;
  if (heldCarriageReturn_) {
    // The held line ends at its carriage return, or at the newline that completes "\r\n".
    heldCarriageReturn_ = false;
    if (bytes.front() == '\n') {
      pending_.push_back('\n');
      bytes.remove_prefix(1);
    }
    lines.push_back(makeLine(std::move(pending_)));
    pending_.clear();
  }
  // What was pending before this read holds no line ending (each one ended a line when it came),
  // so the search begins with the new bytes.
  const size_t searchFrom = pending_.size();
  pending_.append(bytes);
  size_t start = 0;
  // Once no newline is left, none comes before the next read: the rest splits at carriage returns.
  bool newlineAhead = true;
  while (start < pending_.size()) {
    const size_t from = std::max(start, searchFrom);
    size_t end = newlineAhead ? findFrom('\n', from) : std::string::npos;
    if (end == std::string::npos) {
      newlineAhead = false;
      end = findFrom('\r', from);
      if (end == std::string::npos) break;
      // A carriage return at the very end may be the first half of "\r\n": wait for the next read.
      if (end + 1 == pending_.size()) {
        heldCarriageReturn_ = true;
        break;
      }
    }
    // A "\r\n" is one ending, so that a line as long as a line may be stays whole with either.
    const bool crlf = pending_[end] == '\n' && end > start && pending_[end - 1] == '\r';
    start = cutLongLine(lines, start, crlf ? end - 1 : end);
    lines.push_back(makeLine(pending_.substr(start, end + 1 - start)));
    start = end + 1;
  }
  // What is left has no ending yet, or only the held carriage return: all of it before that is the
  // line's text, and what of it is already too long for one line is handed out now.
  start = cutLongLine(lines, start, heldCarriageReturn_ ? pending_.size() - 1 : pending_.size());
  pending_.erase(0, start);
  return lines;
}

std::vector<OutputLine> LineSplitter::finish() {
  std::vector<OutputLine> lines;
  if (!pending_.empty()) {
    // A held-back carriage return is an ending of its own once nothing can follow it.
    lines.push_back(makeLine(std::move(pending_)));
    pending_.clear();
  }
  heldCarriageReturn_ = false;
  return lines;
}

}  // namespace installer::shell
