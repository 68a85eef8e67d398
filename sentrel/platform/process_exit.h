// Waiting for a started child to end without checking its status in a sleep loop: a descriptor
// that becomes readable the moment the process exits (a pidfd on Linux).
#pragma once

#include <sys/types.h>

#include "sentrel/platform/unique_fd.h"

namespace sentrel::platform {

// A watch on the caller's own child, which must not have been reaped yet (so its pid cannot name
// another process). Invalid when the kernel offers none; waiting then falls back to sleeping.
[[nodiscard]] UniqueFd openProcessExitWatch(pid_t child);

// Returns once the watched process has exited or after `milliseconds`, whichever comes first; a
// signal may end the wait early. It reaps nothing: the caller still waits for the child's status.
void waitForProcessExit(const UniqueFd& watch, int milliseconds);

}  // namespace sentrel::platform
