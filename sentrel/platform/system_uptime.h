// The system's uptime, the clock the broker falls back on when the monotonic clock cannot be read.
#pragma once

#include <optional>

namespace sentrel::platform {

// Seconds since the system started; absent when the system does not tell.
[[nodiscard]] std::optional<double> systemUptimeSeconds();

}  // namespace sentrel::platform
