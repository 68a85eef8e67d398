#include "sentrel/tests/support/system_call_kills.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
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

}  // namespace

const std::vector<std::string> REPLACEMENT_CALLS = {"link",   "linkat",   "rename",    "renameat",
                                                    "renameat2", "unlink", "unlinkat", "fsync", "fdatasync"};

std::string describe(const KillPoint& point) { return point.call + "_" + std::to_string(point.nth); }

void PrintTo(const KillPoint& point, std::ostream* out) { *out << describe(point); }

std::vector<std::string> tracedInto(const std::string& log, const std::vector<std::string>& argv) {
    return straceCommand(log, {}, argv);
}

std::vector<KillPoint> killPointsIn(const std::string& log) {
    // "1234  rename("a", "b") = 0", or a call cut in two by another process's line: its first
    // half names it, "<... rename resumed>" does not count it again.
    const std::regex line(R"(^(\d+)\s+([a-z0-9_]+)\()");
    std::map<std::pair<std::string, std::string>, int> perProcess;
    std::ifstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, line)) ++perProcess[{match[2].str(), match[1].str()}];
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
