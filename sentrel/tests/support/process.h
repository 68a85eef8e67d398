// Running a program or a forked body with captured output, for tests of whole-process behaviour.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sentrel::testing {

struct ProcessResult {
    int exitCode = -1;          // -1 when the process died by a signal
    int terminatingSignal = 0;  // the signal, when one ended it
    std::string standardOutput;
    std::string standardError;
};

// A standard output that cannot be written, as a shell redirection, and the reason the system
// gives for a write to it.
struct UnwritableOutput {
    const char* name;
    const char* redirection;
    const char* reason;
};

inline constexpr UnwritableOutput UNWRITABLE_OUTPUTS[] = {
    {"full_disk", ">/dev/full", "No space left on device"},
    {"closed", ">&-", "Bad file descriptor"},
    // Standard input is an empty pipe: reopened for writing while its one reader is still open,
    // then that reader closed, it is a pipe whose reader has gone before anything is written.
    {"reader_gone", ">/proc/self/fd/0 </dev/null", "Broken pipe"},
};

// argv run by /bin/sh with its standard input an empty pipe and its standard output redirected
// as output says (the shell execs argv, so the exit status is argv's own; a signal that ends
// argv shows as a status of 128 and the signal's number).
[[nodiscard]] std::vector<std::string> withStandardOutput(const UnwritableOutput& output,
                                                          const std::vector<std::string>& argv);

// Runs body in a forked child with its standard output and error captured; its return value is
// the exit status (die and exit end it earlier, as they would a real command).
ProcessResult runCaptured(const std::function<int()>& body);

// Runs an executable with exactly these arguments (argv[0] included) and environment, in
// workingDirectory when one is given.
ProcessResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& workingDirectory = "");

}  // namespace sentrel::testing
