#include "sentrel/tests/support/kernel_state.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sentrel::testing {

std::vector<std::pair<std::uintptr_t, std::uintptr_t>> rangesLeftOutOfDumps(pid_t pid) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::pair<std::uintptr_t, std::uintptr_t> current{0, 0};
    while (std::getline(smaps, line)) {
        // A mapping's first line is its range ("start-end perms ..."); the lines after it are
        // "Name: value" fields, of which VmFlags lists two-letter flags.
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            current = {start, end};
        } else if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" dd ") != std::string::npos) {
            ranges.push_back(current);
        }
    }
    return ranges;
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
    std::snprintf(expected, sizeof expected, "0x%x", static_cast<unsigned>(*fd));
    return firstArgument == expected;
}

bool dropMountNamespaceRight() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned int bit = 1u << (CAP_SYS_ADMIN % 32);
    data[CAP_SYS_ADMIN / 32].effective &= ~bit;
    data[CAP_SYS_ADMIN / 32].permitted &= ~bit;
    data[CAP_SYS_ADMIN / 32].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace sentrel::testing
