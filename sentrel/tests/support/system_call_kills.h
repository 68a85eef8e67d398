// Runs a command that is killed at one of its system calls, as a power cut, the OOM killer or a
// user's kill -9 would end it there, for tests of what a file replacement leaves behind. strace
// stops the command with SIGKILL on entry to the nth call of one system call (the call itself
// never runs); strace counts the calls of each system call separately in each process.
//
// A test first runs the command traced to learn which calls it makes, then runs it once per kill
// point in a fresh or restored state, and checks what the kill left.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sentrel::testing {

// The system calls that change what a directory names or make a change durable: every step of a
// careful replacement. A name the machine's architecture lacks is skipped.
extern const std::vector<std::string> REPLACEMENT_CALLS;

struct KillPoint {
    std::string call;
    int nth = 0;  // 1-based, counted within one process
};

// "rename_2": a test case's name.
[[nodiscard]] std::string describe(const KillPoint& point);
void PrintTo(const KillPoint& point, std::ostream* out);

// argv run under strace, which writes one line per call of REPLACEMENT_CALLS, made by argv or by
// any process it starts, to log (a file the user running it can write).
[[nodiscard]] std::vector<std::string> tracedInto(const std::string& log, const std::vector<std::string>& argv);

// The kill points of a traced run, in the order of REPLACEMENT_CALLS: for each call, 1 up to the
// most calls of it that any one process made. Empty when log holds no call.
[[nodiscard]] std::vector<KillPoint> killPointsIn(const std::string& log);

// argv run under strace, killed with SIGKILL on entry to the point's call (in every process that
// reaches its nth call of it).
[[nodiscard]] std::vector<std::string> killedAt(const KillPoint& point, const std::vector<std::string>& argv);

}  // namespace sentrel::testing
