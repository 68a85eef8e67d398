#include "sentrel/platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/platform/unique_fd.h"

namespace sentrel::platform {
namespace {

// The fields of /proc/<pid>/stat, numbered as proc(5) numbers them, that this file reads.
constexpr std::size_t STAT_PARENT_FIELD = 4;
// Masks of the first 31 signals, in decimal.
constexpr std::size_t STAT_IGNORED_SIGNALS_FIELD = 33;
constexpr std::size_t STAT_CAUGHT_SIGNALS_FIELD = 34;

// One stat line is a few hundred bytes.
constexpr std::size_t STAT_READ_BYTES = 1024;

// The line of /proc/<pid>/stat; absent when the process is gone or the file cannot be read.
std::optional<std::string> statLine(const std::string& pid) {
    UniqueFd fd(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string line(STAT_READ_BYTES, '\0');
    ssize_t count = 0;
    do {
        count = ::read(fd.get(), line.data(), line.size());
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return std::nullopt;
    line.resize(static_cast<std::size_t>(count));
    return line;
}

// One numeric field of a stat line (field 3 and on: the name, field 2, may hold spaces and
// parentheses, but nothing after its last ')' does).
std::optional<unsigned long long> statField(std::string_view line, std::size_t field) {
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos || field < 3) return std::nullopt;
    std::size_t at = nameEnd + 1;
    for (std::size_t current = 2; at < line.size(); ++current) {
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (current + 1 == field) {
            unsigned long long value = 0;
            const auto [stop, error] = std::from_chars(line.data() + at, line.data() + end, value);
            if (error != std::errc() || stop != line.data() + end) return std::nullopt;
            return value;
        }
        at = end;
    }
    return std::nullopt;
}

// Whether the process has a handler for a signal among the first 31, or ignores it; false
// when that cannot be read.
bool handlesOrIgnores(pid_t pid, int signal) {
    const std::optional<std::string> line = statLine(std::to_string(pid));
    if (!line) return false;
    const unsigned long long bit = 1ULL << (signal - 1);
    for (std::size_t field : {STAT_IGNORED_SIGNALS_FIELD, STAT_CAUGHT_SIGNALS_FIELD}) {
        const std::optional<unsigned long long> mask = statField(*line, field);
        if (mask && (*mask & bit) != 0) return true;
    }
    return false;
}

void waitForChild(pid_t child) {
    int status = 0;
    // ECHILD: reaped already, by the kernel where SIGCHLD is ignored.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool becomeChildSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void askChildTreeToEnd(const BoundChild& child) {
    (void)::kill(-child.pid, SIGTERM);
    if (child.confinement == ChildConfinement::ownPidNamespace && !handlesOrIgnores(child.pid, SIGTERM)) {
        (void)::kill(child.pid, SIGKILL);
    }
}

void killChildTree(const BoundChild& child) {
    (void)::kill(-child.pid, SIGKILL);
    (void)::kill(child.pid, SIGKILL);
}

void endOrphansOfRun(const BoundChild& child) {
    if (child.confinement == ChildConfinement::ownPidNamespace) return;
    for (;;) {
        std::vector<pid_t> orphans = childrenOfThisProcess();
        std::erase_if(orphans, [&](pid_t pid) {
            return std::find(child.earlierChildren.begin(), child.earlierChildren.end(), pid) !=
                   child.earlierChildren.end();
        });
        if (orphans.empty()) return;
        // Children of this process keep their pids until reaped here: none names another process.
        for (pid_t orphan : orphans) (void)::kill(orphan, SIGKILL);
        for (pid_t orphan : orphans) waitForChild(orphan);
    }
}

std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    DIR* listing = ::opendir("/proc");
    if (listing == nullptr) return children;
    const auto self = static_cast<unsigned long long>(::getpid());
    for (dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || stop != name.data() + name.size()) continue;
        const std::optional<std::string> line = statLine(std::string(name));
        if (line && statField(*line, STAT_PARENT_FIELD) == self) children.push_back(pid);
    }
    ::closedir(listing);
    return children;
}

}  // namespace sentrel::platform
