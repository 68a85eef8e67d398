/*
 * Reads what /proc reports about a task and changes this process's capabilities through capget and
 * capset. memoryMappings turns /proc/<pid>/smaps into MemoryMapping records, keeping each record's
 * VmFlags text as it stands; hasFlag and describe work on that text, and rangesLeftOutOfDumps
 * keeps the ranges whose flags include "dd". blockedInAccept and blockedInWrite read only the
 * leading call number of a syscall file, plus the first argument for a write. Each call opens its
 * file afresh, so every answer is a snapshot that may already be stale.
 */
#include "sentrel/tests/support/kernel_state.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sentrel::testing {

// Splitting on whitespace matches whole flags only, so "dd" never matches inside a longer token.
bool MemoryMapping::hasFlag(const std::string& flag) const {
    std::istringstream flags(vmFlags);
    for (std::string each; flags >> each;) {
        if (each == flag) return true;
    }
    return false;
}

std::string MemoryMapping::describe() const {
    std::ostringstream text;
    text << (name.empty() ? "anonymous" : name) << " " << std::hex << start << "-" << end << " " << permissions;
    std::istringstream flags(vmFlags);
    std::string listed;
    // Rejoins the flags with single spaces, which drops the leading blanks that the substr of the
    // VmFlags line keeps.
    for (std::string each; flags >> each;) listed += (listed.empty() ? "" : " ") + each;
    if (!listed.empty()) text << " (" << listed << ")";
    return text.str();
}

std::vector<MemoryMapping> memoryMappings(pid_t pid) {
    std::vector<MemoryMapping> mappings;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's first line is its range ("start-end perms offset device inode name"); the
        // lines after it are "Name: value" fields, of which VmFlags lists two-letter flags.
        if (line.rfind("VmFlags:", 0) == 0) {
            // A VmFlags line belongs to the mapping whose header came last; before any header
            // there is nothing to attach it to.
            if (!mappings.empty()) mappings.back().vmFlags = line.substr(8);
            continue;
        }
        // The colon in the prefix keeps "SwapPss:" out. For example, "Rss: 12 kB" and "Swap: 4 kB"
        // give populatedKilobytes 16.
        if (line.rfind("Rss:", 0) == 0 || line.rfind("Swap:", 0) == 0) {
            std::istringstream field(line.substr(line.find(':') + 1));
            std::uint64_t kilobytes = 0;
            if (!mappings.empty() && field >> kilobytes) mappings.back().populatedKilobytes += kilobytes;
            continue;
        }
        MemoryMapping mapping;
        char dash = 0;
        std::string offset, device, inode;
        std::istringstream fields(line);
        // A header begins "start-end" in hex and has no colon before its first space; a field line
        // such as "Size: 4 kB" fails one of these tests and is skipped.
        if (!(fields >> std::hex >> mapping.start >> dash >> mapping.end) || dash != '-' ||
            line.find(':') < line.find(' ')) {
            continue;
        }
        fields >> mapping.permissions >> offset >> device >> inode;
        // The name is the rest of the line, so a file name with spaces stays whole; it is "" for
        // an anonymous mapping.
        std::getline(fields >> std::ws, mapping.name);
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

std::vector<std::pair<std::uintptr_t, std::uintptr_t>> rangesLeftOutOfDumps(pid_t pid) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    for (const MemoryMapping& mapping : memoryMappings(pid)) {
        if (mapping.hasFlag("dd")) ranges.emplace_back(mapping.start, mapping.end);
    }
    return ranges;
}

bool blockedInAccept(pid_t pid) {
    std::ifstream state("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    // A running task's file begins with text, not a number, so the read fails and the answer is
    // false.
    return state >> number && (number == SYS_accept || number == SYS_accept4);
}

bool blockedInWrite(const std::string& syscallFile, std::optional<int> fd) {
    // The file starts with the call's number in decimal, then its arguments in hexadecimal.
    std::ifstream state(syscallFile);
    long number = -1;
    std::string firstArgument;
    state >> number >> firstArgument;
    if (number != SYS_write && number != SYS_writev) return false;
    if (!fd) return true;
    char expected[16];
    // The kernel prints arguments as 0x-prefixed lowercase hex, so fd 10 is compared with "0xa".
    std::snprintf(expected, sizeof expected, "0x%x", static_cast<unsigned>(*fd));
    return firstArgument == expected;
}

// Version 3 spreads capabilities over two 32-bit words: capability 40 lands in data[1] as bit 1u
// << 8.
bool dropCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned int bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
    data[capability / 32].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace sentrel::testing
