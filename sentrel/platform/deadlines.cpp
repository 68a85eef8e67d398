/*
 * Counts deadlines on the monotonic clock, with system uptime as a fallback, and waits on a
 * descriptor with poll. Each wakeup recomputes the time left from the fixed deadline.
 */
#include "sentrel/platform/deadlines.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "sentrel/platform/system_uptime.h"

namespace sentrel::platform {

double monotonicSeconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    return systemUptimeSeconds().value_or(0.0);
}

// For example, 0.0004 s left gives 0.4 ms, which is raised to 1; 2.5 s gives 2500. Longer waits
// are capped at INT_MAX.
int pollTimeoutMilliseconds(double remaining) {
    double milliseconds = std::min(remaining * 1000.0, static_cast<double>(INT_MAX));
    return static_cast<int>(std::max(milliseconds, 1.0));
}

bool pollUntil(int fd, short events, double deadline) {
    for (;;) {
        // Recomputed after each EINTR, so an interrupted wait resumes with only what remains.
        double remaining = deadline - monotonicSeconds();
        if (remaining <= 0) return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, pollTimeoutMilliseconds(remaining));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) return false;
        if ((entry.revents & (POLLERR | POLLNVAL)) != 0) return false;
        // Only the requested events or a hang-up count as ready.
        return (entry.revents & (events | POLLHUP)) != 0;
    }
}

}  // namespace sentrel::platform
