// Splitting a worker's output into lines beside one plain scan of the same bytes for a line ending,
// alternating in one run: the ratio shows what the splitter costs per byte over the least any
// splitter must do. It should stay flat as the line grows (a cost that grew with the square of a
// long line would show here as a ratio that doubles with each doubling of the line).
//
// Usage: line_split_bench [pairs]   (default 5 pairs per line length)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "installer/host/shell_lines.h"

namespace {

constexpr size_t READ_BYTES = 8192;  // what the command runner reads at a time

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

template <typename Body>
double secondsOf(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each read looked at once for a newline, as a reader that kept nothing would at the least.
size_t scanOnce(std::string_view output) {
  size_t endings = 0;
  for (size_t offset = 0; offset < output.size(); offset += READ_BYTES) {
    const std::string_view read = output.substr(offset, READ_BYTES);
    if (std::memchr(read.data(), '\n', read.size()) != nullptr) ++endings;
  }
  return endings;
}

size_t split(std::string_view output) {
  installer::shell::LineSplitter splitter;
  size_t lines = 0;
  for (size_t offset = 0; offset < output.size(); offset += READ_BYTES) {
    lines += splitter.feed(output.substr(offset, READ_BYTES)).size();
  }
  return lines + splitter.finish().size();
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (pairs < 1) pairs = 1;
  std::printf("%-10s %12s %12s %8s\n", "line", "scan s", "split s", "ratio");
  volatile size_t sink = 0;
  for (const size_t mebibytes : {8, 16, 32, 64}) {
    const std::string output = std::string(mebibytes << 20, 'x') + "\n";
    std::vector<double> scans;
    std::vector<double> splits;
    for (int pair = 0; pair < pairs; ++pair) {
      scans.push_back(secondsOf([&] { sink = sink + scanOnce(output); }));
      splits.push_back(secondsOf([&] { sink = sink + split(output); }));
    }
    const double scan = median(scans);
    const double splitting = median(splits);
    std::printf("%4zu MiB   %12.4f %12.4f %8.1f\n", mebibytes, scan, splitting, splitting / scan);
  }
  return 0;
}
