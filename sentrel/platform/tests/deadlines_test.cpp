// The clock of every deadline and the uptime it falls back on. The bounded wait itself is tested
// on the broker's own sockets, beside the framed transport (socket_transport_test.cpp).
#include "sentrel/platform/deadlines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "sentrel/platform/system_uptime.h"
#include "sentrel/tests/support/deadlines.h"

namespace sentrel::platform {
namespace {

using testing::SCHEDULING_ROOM_SECONDS;

TEST(MonotonicSeconds, AdvancesWithTime) {
    double before = monotonicSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double after = monotonicSeconds();
    EXPECT_GE(after - before, 0.05);
    EXPECT_LT(after - before, 0.05 + SCHEDULING_ROOM_SECONDS);
}

TEST(SystemUptime, IsAvailableAsTheFallbackClock) {
    std::optional<double> uptime = systemUptimeSeconds();
    ASSERT_TRUE(uptime.has_value());
    // Uptime also counts time spent suspended, so it is never behind the monotonic clock by more
    // than its own resolution.
    EXPECT_GT(*uptime, monotonicSeconds() - 1.0);
}

}  // namespace
}  // namespace sentrel::platform
