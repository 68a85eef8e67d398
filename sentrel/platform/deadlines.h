// The clock every deadline is counted on, and the wait on one descriptor that such a deadline
// bounds: an interrupted wait goes back to waiting under the same deadline and never stretches it.
#pragma once

namespace sentrel::platform {

// The clock of every deadline. Falls back to the system uptime if the monotonic clock cannot be
// read, so that a deadline still passes.
[[nodiscard]] double monotonicSeconds();

// poll's time-out for the time left: whole milliseconds, at least 1 so that a deadline a
// fraction of a millisecond away is still waited for rather than polled in a spin.
[[nodiscard]] int pollTimeoutMilliseconds(double remaining);

// Waits until fd is ready for events (POLLIN, POLLOUT) or hung up; false once deadline is
// reached, on POLLERR or POLLNVAL, or when poll fails. A hang-up counts as ready: the caller's
// next read or send finds out what happened.
[[nodiscard]] bool pollUntil(int fd, short events, double deadline);

}  // namespace sentrel::platform
