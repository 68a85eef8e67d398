// Looking for secrets in another process's memory, the way a process that may trace it would:
// every readable mapping of /proc/<pid>/maps, read through /proc/<pid>/mem in pieces of a bounded
// size, whatever the mapping's (a sanitizer's shadow spans terabytes). Pages of a private mapping
// that are neither in memory nor in swap (never touched) are passed over, as are pages that
// cannot be read. A secret counts as
// found wherever 16 or more of its bytes stand in a row, so a partial copy (a buffer's tail, a
// register file saved on a stack) is found as well as a whole one; a shorter secret counts where
// it stands whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sentrel/tests/support/kernel_state.h"
#include "sentrel/tests/support/secret_search.h"

namespace sentrel::testing {

// The shortest run of a secret's bytes that counts as a copy of it in memory (the whole secret
// where it is shorter).
inline constexpr std::size_t SHORTEST_SECRET_RUN = 16;

// Where one secret was found: a run of its bytes in one mapping.
struct SecretRun {
    std::string secret;
    MemoryMapping mapping;
    std::uintptr_t address = 0;
    std::size_t length = 0;
};

// Every run of SHORTEST_SECRET_RUN or more bytes of any of the secrets (a shorter secret whole) in
// any readable mapping of the process, each as long as it extends; runs that overlap are one. The
// process should be idle (blocked in a system call) while it is read. Needs the right to trace
// the process.
[[nodiscard]] std::vector<SecretRun> findSecrets(pid_t pid, const std::vector<NamedSecret>& secrets);

// The runs, one a line: "token: 868 bytes at 0x55d0c2a4c010 in [heap] 55d0...-55d0... rw-p".
[[nodiscard]] std::string describeRuns(const std::vector<SecretRun>& runs);

// Random letters and digits, which no JSON or shell quoting changes.
[[nodiscard]] std::string randomAlphanumeric(std::size_t length);

// Runs the program argv names (argv[0] a path) with environment, its standard output and error
// written to the file output, and stops it as it exits, when all it ever held is still in its
// memory; atExit is then given its pid (to read that memory), and the program ends. The result is
// its exit status, or a problem ("" once it was stopped and read) when it could not be run,
// stopped or read that way. A program that ended by a signal or never reached its exit is a
// problem. Traced, so that the stop holds: the program must not be traced otherwise.
struct StoppedAtExit {
    std::string problem;
    int exitCode = -1;
};
[[nodiscard]] StoppedAtExit runStoppedAtExit(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& environment, const std::string& output,
                                             const std::function<void(pid_t)>& atExit);

// Waits, generously, until the process sleeps in accept(): a daemon's loop that has finished
// its last connection. False when the process ends or the wait runs out first.
[[nodiscard]] bool waitUntilAccepting(pid_t pid);

}  // namespace sentrel::testing
