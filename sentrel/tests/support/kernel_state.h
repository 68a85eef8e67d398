// What the kernel reports about a task, and the one right tests take away from a process: for
// tests that must catch a process at a given system call, see which of its memory core dumps
// leave out, or run it without the right to make mount namespaces. The Linux-only interfaces this
// needs stay in this file's source.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sentrel::testing {

// True when the task whose syscall file this is ("/proc/<pid>/syscall" or
// "/proc/self/task/<tid>/syscall") is inside write(2) or writev(2), on descriptor fd when one is
// given.
[[nodiscard]] bool blockedInWrite(const std::string& syscallFile, std::optional<int> fd = std::nullopt);

// The address ranges [start, end) of a process's mappings that core dumps leave out (flag "dd"
// in /proc/<pid>/smaps).
[[nodiscard]] std::vector<std::pair<std::uintptr_t, std::uintptr_t>> rangesLeftOutOfDumps(pid_t pid);

// Takes CAP_SYS_ADMIN, the right to make mount namespaces, out of this process's effective,
// permitted and inheritable sets; false when the kernel refuses.
[[nodiscard]] bool dropMountNamespaceRight();

}  // namespace sentrel::testing
