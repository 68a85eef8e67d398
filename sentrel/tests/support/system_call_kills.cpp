#include "sentrel/tests/support/system_call_kills.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace sentrel::testing {
namespace {

constexpr const char* STRACE = "/usr/bin/strace";

// "?" makes strace skip a name the architecture lacks (aarch64 has no link, rename or unlink).
std::string callSet() {
    std::string set;
    for (const std::string& call : REPLACEMENT_CALLS) set += (set.empty() ? "?" : ",?") + call;
    return set;
}

// strace's options common to both uses: follow every process, no messages of its own, no signal
// lines, only the calls of the set.
std::vector<std::string> straceCommand(const std::string& log, const std::vector<std::string>& extra,
                                       const std::vector<std::string>& argv) {
    std::vector<std::string> command = {STRACE, "-f", "-qq", "-o", log, "-e", "signal=none", "-e", "trace=" + callSet()};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isCallNameCharacter(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_'; }

// The process and the call whose start a line of the log shows: "1234  rename("a", "b") = 0",
// or the first half of a call cut in two by another process's line ("1234  rename("a",
// <unfinished ...>"), gives {"1234", "rename"}; the second half ("1234  <... rename resumed>")
// and any other line give nothing.
std::optional<std::pair<std::string, std::string>> callStartedBy(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && isDigit(line[at])) ++at;
    const std::size_t pidEnd = at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t nameStart = at;
    while (at < line.size() && isCallNameCharacter(line[at])) ++at;
    if (pidEnd == 0 || nameStart == pidEnd || at == nameStart || at == line.size() || line[at] != '(') {
        return std::nullopt;
    }
    return std::pair(std::string(line.substr(0, pidEnd)), std::string(line.substr(nameStart, at - nameStart)));
}

}  // namespace

const std::vector<std::string> REPLACEMENT_CALLS = {"link",   "linkat",   "rename",    "renameat",
                                                    "renameat2", "unlink", "unlinkat", "fsync", "fdatasync"};

std::string describe(const KillPoint& point) { return point.call + "_" + std::to_string(point.nth); }

void PrintTo(const KillPoint& point, std::ostream* out) { *out << describe(point); }

std::vector<std::string> tracedInto(const std::string& log, const std::vector<std::string>& argv) {
    return straceCommand(log, {}, argv);
}

std::vector<KillPoint> killPointsIn(const std::string& log) {
    std::map<std::pair<std::string, std::string>, int> perProcess;  // by call, then process
    std::ifstream in(log);
    for (std::string text; std::getline(in, text);) {
        if (auto started = callStartedBy(text)) ++perProcess[{started->second, started->first}];
    }
    std::vector<KillPoint> points;
    for (const std::string& call : REPLACEMENT_CALLS) {
        int most = 0;
        for (const auto& [key, count] : perProcess) {
            if (key.first == call) most = std::max(most, count);
        }
        for (int nth = 1; nth <= most; ++nth) points.push_back({call, nth});
    }
    return points;
}

std::vector<std::string> killedAt(const KillPoint& point, const std::vector<std::string>& argv) {
    return straceCommand("/dev/null", {"-e", "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.nth)},
                         argv);
}

}  // namespace sentrel::testing
