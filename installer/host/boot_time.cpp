/*
 * Reads /proc/stat in one go and returns the value of its first line that starts with "btime ",
 * but only when the rest of that line is a non-negative decimal number with nothing after it.
 */
#include "installer/host/boot_time.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace installer {

std::optional<std::int64_t> parseBootTime(std::string_view procStat) {
    constexpr std::string_view KEY = "btime ";
    size_t start = 0;
    while (start < procStat.size()) {
        size_t end = procStat.find('\n', start);
        if (end == std::string_view::npos) end = procStat.size();
        std::string_view line = procStat.substr(start, end - start);
        if (line.starts_with(KEY)) {
            std::string_view digits = line.substr(KEY.size());
            std::int64_t value = 0;
            auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // from_chars accepts a leading minus for a signed type, so "-5" is refused here; "42
            // x" or "42\r" leaves bytes after the number and is refused too. "btime 42" gives 42.
            if (error != std::errc() || rest != digits.data() + digits.size() || digits.empty() ||
                digits.front() == '-') {
                return std::nullopt;
            }
            return value;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::int64_t> machineBootTime() {
    std::ifstream in("/proc/stat");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parseBootTime(text.str());
}

}  // namespace installer
