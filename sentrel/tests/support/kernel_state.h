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

// True when the process sleeps in accept(2): a daemon's loop that has finished its last
// connection.
[[nodiscard]] bool blockedInAccept(pid_t pid);

// One mapping of a process, as /proc/<pid>/smaps describes it.
struct MemoryMapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;  // "rw-p"
    std::string name;         // the file, "[heap]", "[stack]", or "" for an anonymous mapping
    std::string vmFlags;      // the two-letter flags: "dd" left out of dumps, "lo" locked, ...
    // Kilobytes of the mapping in memory or in swap ("Rss" and "Swap"): 0 for a mapping the
    // process never touched, however large (a sanitizer's shadow of terabytes).
    std::uint64_t populatedKilobytes = 0;

    [[nodiscard]] bool hasFlag(const std::string& flag) const;
    // "[heap] 55d0c2a4b000-55d0c2a6c000 rw-p (rd wr mr mw me ac)", for failure messages.
    [[nodiscard]] std::string describe() const;
};

// Every mapping of the process, in address order.
[[nodiscard]] std::vector<MemoryMapping> memoryMappings(pid_t pid);

// The address ranges [start, end) of a process's mappings that core dumps leave out (flag "dd").
[[nodiscard]] std::vector<std::pair<std::uintptr_t, std::uintptr_t>> rangesLeftOutOfDumps(pid_t pid);

// Takes one capability (CAP_SYS_ADMIN, the right to make mount namespaces; CAP_IPC_LOCK, the
// right to lock memory past the limit) out of this process's effective, permitted and
// inheritable sets; false when the kernel refuses.
[[nodiscard]] bool dropCapability(int capability);

}  // namespace sentrel::testing
