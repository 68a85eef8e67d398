// Running a program or a forked body with captured output, for tests of whole-process behaviour.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sentrel::testing {

struct ProcessResult {
    int exitCode = -1;  // -1 when the process died by a signal
    std::string standardOutput;
    std::string standardError;
};

// Runs body in a forked child with its standard output and error captured; its return value is
// the exit status (die and exit end it earlier, as they would a real command).
ProcessResult runCaptured(const std::function<int()>& body);

// Runs an executable with exactly these arguments (argv[0] included) and environment, in
// workingDirectory when one is given.
ProcessResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const std::string& workingDirectory = "");

}  // namespace sentrel::testing
