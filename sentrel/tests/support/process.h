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

// A standard output that cannot be written, as the shell command that runs "$@" with it, and the
// reason the system gives for a write to it.
struct UnwritableOutput {
    const char* name;
    const char* command;
    const char* reason;
};

inline constexpr UnwritableOutput UNWRITABLE_OUTPUTS[] = {
    {"full_disk", "exec \"$@\" >/dev/full", "No space left on device"},
    {"closed", "exec \"$@\" >&-", "Bad file descriptor"},
    // A pipe whose reader has gone before anything is written, made in one process: a pipe the
    // shell makes has copies of its reading end in the shell and its other side until they get
    // round to closing them, which on a busy machine may come after the first write. Perl leaves
    // SIGPIPE as it found it, so argv starts with the disposition it was given.
    {"reader_gone",
     "exec perl -e 'pipe(my $r, my $w) or die; close $r; open(STDOUT, \">&\", $w) or die; "
     "exec {$ARGV[0]} @ARGV or die' -- \"$@\"",
     "Broken pipe"},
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
