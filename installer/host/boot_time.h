// The machine's boot time in whole seconds since the Unix epoch, as the liveness command compares it.
// Linux keeps it on the "btime" line of /proc/stat.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace installer {

// The boot time, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::int64_t> machineBootTime();

// The value of the "btime" line of a /proc/stat text; nothing when the line is missing or its value
// is not a plain decimal integer.
[[nodiscard]] std::optional<std::int64_t> parseBootTime(std::string_view procStat);

}  // namespace installer
