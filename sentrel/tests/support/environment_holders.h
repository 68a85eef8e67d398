// Finding the processes that hold a secret in their start environment (/proc/<pid>/environ), as
// every process an op run starts does with the token: for tests that no such process outlives
// its run. Reading another user's environment needs root (CI runs as root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sentrel/tests/support/deadlines.h"

namespace sentrel::testing {

// Every live process but this one whose start environment holds secret (a zombie has none).
[[nodiscard]] std::vector<pid_t> environmentHolders(const std::string& secret);

// Waits until no process holds secret, or the limit has passed; the holders left then, which
// are killed (SIGKILL) then, so that a test that fails leaves nothing running.
[[nodiscard]] std::vector<pid_t> endHoldersLeftAfterWaiting(const std::string& secret,
                                                            std::chrono::milliseconds limit = GENEROUS_WAIT);

// Waits until the number of processes that hold secret is as wanted (at least one op and its
// descendants, only the op left); false when the limit passes first.
[[nodiscard]] bool waitForHolderCount(const std::string& secret, const std::function<bool(std::size_t)>& wanted,
                                      std::chrono::milliseconds limit = GENEROUS_WAIT);

// A process's arguments joined by spaces ("sleep 60"); "" when it has gone.
[[nodiscard]] std::string commandLineOf(pid_t pid);

// "pid 1234 (sleep 60), pid 1240 (...)", the command lines of processes, for failure messages.
[[nodiscard]] std::string describeProcesses(const std::vector<pid_t>& pids);

}  // namespace sentrel::testing
