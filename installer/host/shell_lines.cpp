#include "installer/host/shell_lines.h"

#include <unicode/utf8.h>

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
  pending_.append(bytes);
  size_t start = 0;
  while (start < pending_.size()) {
    size_t end = pending_.find('\n', start);
    if (end == std::string::npos) {
      end = pending_.find('\r', start);
      if (end == std::string::npos) break;
      // A carriage return at the very end may be the first half of "\r\n": wait for the next read.
      if (end + 1 == pending_.size()) {
        heldCarriageReturn_ = true;
        break;
      }
    }
    lines.push_back(makeLine(pending_.substr(start, end + 1 - start)));
    start = end + 1;
  }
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
