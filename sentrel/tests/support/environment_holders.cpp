/*
 * Lists the processes whose start environment holds a given string by scanning every numeric /proc
 * entry and reading its environ file. Two waiting helpers build on that scan: one polls until no
 * holder is left and kills whatever remains, the other polls until the holder count meets a test's
 * condition. The other helpers turn pids into readable command lines for failure messages.
 */
#include "sentrel/tests/support/environment_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sentrel::testing {
namespace {

// The whole of a /proc file; "" when the process has gone or the file cannot be read.
std::string procFile(pid_t pid, const char* name) {
    // A process that exits between the listing and this open makes the open fail, so it reads as
    // "" and is not counted.
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string contents;
    char buffer[4096];
    // Reads to end of file: a read interrupted by a signal is retried, and end of file or any
    // other error stops with what was read so far.
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return contents;
}

}  // namespace

std::vector<pid_t> environmentHolders(const std::string& secret) {
    std::vector<pid_t> holders;
    DIR* listing = ::opendir("/proc");
    if (listing == nullptr) return holders;
    const pid_t self = ::getpid();
    // Only entries named wholly by digits are processes; others such as "self" or "sys" are
    // skipped by the check below.
    for (dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // A plain substring search over the NUL-separated environ text, so the secret matches
        // inside any variable's value or name.
        if (pid != self && procFile(pid, "environ").find(secret) != std::string::npos) holders.push_back(pid);
    }
    ::closedir(listing);
    return holders;
}

std::vector<pid_t> endHoldersLeftAfterWaiting(const std::string& secret, std::chrono::milliseconds limit) {
    std::vector<pid_t> holders;
    // The lambda stores each poll's list, so on timeout holders is the last list seen; on success
    // it is empty and nothing is killed.
    if (waitUntil([&] { return (holders = environmentHolders(secret)).empty(); }, limit)) return holders;
    // The result of kill is ignored: a holder may have exited since the last poll.
    for (pid_t holder : holders) (void)::kill(holder, SIGKILL);
    return holders;
}

bool waitForHolderCount(const std::string& secret, const std::function<bool(std::size_t)>& wanted,
                        std::chrono::milliseconds limit) {
    return waitUntil([&] { return wanted(environmentHolders(secret).size()); }, limit);
}

std::string commandLineOf(pid_t pid) {
    std::string commandLine = procFile(pid, "cmdline");
    // cmdline separates arguments with NULs and ends with one, so "sleep\0" "60\0" becomes "sleep
    // 60 " and the trailing space is trimmed below.
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    while (!commandLine.empty() && commandLine.back() == ' ') commandLine.pop_back();
    return commandLine;
}

std::string describeProcesses(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids) {
        if (!text.empty()) text += ", ";
        text += "pid " + std::to_string(pid) + " (" + commandLineOf(pid) + ")";
    }
    // An empty pid list, or pids whose text is empty, reads as "none" in the message.
    return text.empty() ? "none" : text;
}

}  // namespace sentrel::testing
