// tools/demo.sh before it builds anything: a kernel that cannot name a socket's peer process stops
// it at once, and a step that fails is named in words. The demo runs from a copy of itself in a
// temporary tree whose install and build scripts are stand-ins that record their run and fail,
// so that nothing the demo would go on to do is ever reached.
#include <sys/socket.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/system_call_filters.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

const std::string DEMO = std::string(SENTREL_SOURCE_DIR) + "/tools/demo.sh";

std::string kernelRelease() {
    utsname names{};
    return ::uname(&names) == 0 ? names.release : "";
}

// A stand-in script that leaves a file named after itself in the tree's "ran" directory, then
// exits with status.
std::string standIn(const TempDir& tree, const std::string& name, int status) {
    return "#!/bin/sh\n: > '" + (tree / "ran/") + name + "'\nexit " + std::to_string(status) + "\n";
}

TEST(DemoScript, StopsOnAnOldKernelBeforeAnythingAndNamesTheStepThatFailed) {
    struct DemoCase {
        const char* name;
        bool oldKernel;  // getsockopt(SO_PEERPIDFD) refused as a kernel before 6.5 refuses it
        int installStatus;
        int buildStatus;
        int exitCode;
        std::string standardErrorEnd;
        std::set<std::string> ran;  // the stand-ins that ran
    };
    const std::string kernelLine = "demo: this kernel (Linux " + kernelRelease() +
                                   ") cannot name the process at the other end of a socket (the socket option "
                                   "SO_PEERPIDFD is missing); sentrel needs Linux 6.5 or later: see Requirements in "
                                   "README.md\n";
    const std::vector<DemoCase> cases = {
        {"old_kernel", true, 7, 7, 5, kernelLine, {}},
        {"packages_fail", false, 7, 0, 7,
         "demo: failed (exit 7) at the step: install the broker's packages (tools/install-deps.sh --broker)\n",
         {"install-deps.sh"}},
        {"build_fails", false, 0, 3, 3,
         "demo: failed (exit 3) at the step: build sentrel sentrel_sign sentrel_fixture_fake_op\n",
         {"build.sh", "install-deps.sh"}},
    };
    for (const DemoCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        makeDirectory(tree / "tools");
        makeDirectory(tree / "ran");
        makeDirectory(tree / "home", 0700);
        writeFile(tree / "tools/demo.sh", readFile(DEMO), 0755);
        writeFile(tree / "tools/install-deps.sh", standIn(tree, "install-deps.sh", c.installStatus), 0755);
        writeFile(tree / "tools/build.sh", standIn(tree, "build.sh", c.buildStatus), 0755);
        ChildOptions options;
        options.argv = {"/bin/bash", tree / "tools/demo.sh"};
        options.environment = {"PATH=/usr/bin:/bin", "HOME=" + (tree / "home"), "XDG_CONFIG_HOME=" + (tree / "home"),
                               "XDG_CACHE_HOME=" + (tree / "home"), "XDG_DATA_HOME=" + (tree / "home"),
                               "LANG=C.UTF-8"};
        options.workingDirectory = tree.path();
        if (c.oldKernel) options.prepare = refuseSocketOption(SOL_SOCKET, SOCKET_PEER_PROCESS_OPTION, ENOPROTOOPT);
        ProcessResult demo = runChild(options);
        EXPECT_EQ(demo.exitCode, c.exitCode) << demo.standardError;
        const std::string& error = demo.standardError;
        EXPECT_TRUE(error.size() >= c.standardErrorEnd.size() &&
                    error.compare(error.size() - c.standardErrorEnd.size(), std::string::npos, c.standardErrorEnd) == 0)
            << error;
        EXPECT_EQ(namesIn(tree / "ran"), c.ran) << "the stand-ins that ran";
    }
}

}  // namespace
}  // namespace sentrel
