// What the kernel reports about a task, and the one right tests take away from a process: for
// tests that must catch a process at a given system call, or run it without the right to make
// mount namespaces. The Linux-only interfaces this needs stay in this file's source.
#pragma once

#include <optional>
#include <string>

namespace sentrel::testing {

// True when the task whose syscall file this is ("/proc/<pid>/syscall" or
// "/proc/self/task/<tid>/syscall") is inside write(2), on descriptor fd when one is given.
[[nodiscard]] bool blockedInWrite(const std::string& syscallFile, std::optional<int> fd = std::nullopt);

// Takes CAP_SYS_ADMIN, the right to make mount namespaces, out of this process's effective,
// permitted and inheritable sets; false when the kernel refuses.
[[nodiscard]] bool dropMountNamespaceRight();

}  // namespace sentrel::testing
