// Time checks that hold on a busy machine. A wait must not end before its deadline, which is checked
// tightly; above the deadline there is room for the scheduler, which on a loaded machine holds a
// woken thread back for seconds. A deadline that is stretched or ignored is caught past that room, or
// by what the test arranges there (a reply that would then arrive, a wait that would not end).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "sentrel/platform/deadlines.h"

namespace sentrel::testing {

inline constexpr double SCHEDULING_ROOM_SECONDS = 5.0;

// How long a test waits for something it needs (a daemon's start record, a line, a prompt):
// generous for a loaded machine, and free on a quiet one, as each wait ends once it holds.
inline constexpr std::chrono::seconds GENEROUS_WAIT{60};

// poll's time-out is the time left truncated to whole milliseconds, and a poll that times out ends
// the wait, so a deadline may pass up to a millisecond early.
inline constexpr double TRUNCATED_MILLISECOND = 0.0015;

inline double secondsSince(double start) { return platform::monotonicSeconds() - start; }

// Waits until condition holds, looking every 10 ms, for at most limit; whether it held.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = GENEROUS_WAIT) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace sentrel::testing
