// The program that ships, installed and run as its user would run it: signed, at its fixed
// path, as an ordinary user whose home comes from the user database.
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sentrel/platform/code_signature.h"
#include "sentrel/tests/support/installed_system.h"
#include "sentrel/tests/support/kernel_state.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// Runs the signed build directly, not through the installed system, and returns its output as the
// reference that every installed invocation must match. A wrong exit code or size fails the
// calling test, but the text is still returned, so the comparisons that follow still run.
std::string helpTextOfTheBuild() {
    ProcessResult result = runProgram({SIGNED_SENTREL}, {});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput.size(), 693u) << "692 bytes of help text and one line feed";
    return result.standardOutput;
}

TEST(InstalledSentrel, TheInstalledCopyIsTheSignedBuildByteForByte) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    const std::string installed = system.usrLocal() + "/bin/sentrel";
    // Byte equality plus a valid signature on the installed path means the install step copied the
    // signed build and did not rebuild or re-sign it.
    EXPECT_EQ(readFile(installed), readFile(SIGNED_SENTREL));
    std::optional<platform::CodeSignature> signature = platform::validatedStaticSignature(installed);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->teamIdentifier, "adhoc");
    // stat prints owner uid, group gid, permission bits and hard-link count: a root-owned file,
    // writable only by root, with a single link.
    ProcessResult status = system.run({"/usr/bin/stat", "-c", "%u:%g:%a:%h", INSTALLED_SENTREL});
    EXPECT_EQ(status.standardOutput, "0:0:755:1\n") << status.standardError;
}

TEST(InstalledSentrel, PrintsItsHelpTextAsTheTestUser) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    const std::string help = helpTextOfTheBuild();
    // Each of these must print the help text: no word, "help", "--help", a word in the wrong case
    // ("Serve" is not "serve"), an empty word, and "-h" followed by a word that is ignored.
    const std::vector<std::vector<std::string>> invocations = {
        {INSTALLED_SENTREL}, {INSTALLED_SENTREL, "help"}, {INSTALLED_SENTREL, "--help"},
        {INSTALLED_SENTREL, "Serve"}, {INSTALLED_SENTREL, ""}, {INSTALLED_SENTREL, "-h", "ignored"},
    };
    for (const auto& argv : invocations) {
        ProcessResult result = system.run(argv);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        // The trace names the first word, or "(no word)", so that a failing invocation can be told
        // apart from the others.
        EXPECT_EQ(result.standardOutput, help) << (argv.size() > 1 ? argv[1] : "(no word)");
        EXPECT_EQ(result.standardError, "");
    }
}

TEST(InstalledSystem, RunsAsTheTestUserInAPrivateNamespaceWithACleanEnvironment) {
    {
        // Scoped so that this system object is destroyed before the machine's own user databases
        // are read below.
        InstalledSystem system;
        ASSERT_TRUE(system.ready()) << system.problem();
        ProcessResult id = system.run({"/usr/bin/id", "-u"});
        EXPECT_EQ(id.standardOutput, std::to_string(system.uid()) + "\n") << id.standardError;
        ProcessResult entry = system.run({"/usr/bin/getent", "passwd", TEST_USER_NAME});
        // getent finds the test user with system.home() as its home field, so the user database
        // seen inside the namespace names the user.
        EXPECT_NE(entry.standardOutput.find(":" + system.home() + ":"), std::string::npos) << entry.standardOutput;
        ProcessResult environment = system.run({"/usr/bin/env"});
        std::string expected;
        // env must print exactly the clean environment, in order and one variable per line, with
        // nothing inherited from the test process.
        for (const std::string& variable : system.cleanEnvironment()) expected += variable + "\n";
        EXPECT_EQ(environment.standardOutput, expected);
        ProcessResult here = system.run({"/bin/pwd"});
        EXPECT_EQ(here.standardOutput, system.home() + "\n");
        // The daemon's socket path under this home is checked against a fixed limit, because a
        // Unix socket address has a fixed-size path field.
        EXPECT_LE((system.home() + "/.sentrel/run/sentrel.sock").size(), 103u);
        // RunAs::root runs in the same namespace but as uid 0.
        ProcessResult asRoot = system.run({"/usr/bin/id", "-u"}, RunAs::root);
        EXPECT_EQ(asRoot.standardOutput, "0\n");

        // Outside the namespace nothing changed.
        EXPECT_EQ(getpwnam(TEST_USER_NAME), nullptr);
        struct stat outside {};
        struct stat tree {};
        ASSERT_EQ(stat("/usr/local", &outside), 0);
        ASSERT_EQ(stat(system.usrLocal().c_str(), &tree), 0);
        // Different device and inode pairs show that the tree seen as /usr/local inside the
        // namespace is not the machine's /usr/local.
        EXPECT_FALSE(outside.st_dev == tree.st_dev && outside.st_ino == tree.st_ino);
    }
    // The machine's own files never named the test user (the machine may change them meanwhile).
    for (const char* database : {"/etc/passwd", "/etc/group"}) {
        // The leading "\n" lets the search match a name on the file's first line as well as on
        // later lines. The trailing ":" keeps a longer user name that merely begins with the test
        // name from matching.
        EXPECT_EQ(("\n" + readFile(database)).find("\n" + std::string(TEST_USER_NAME) + ":"), std::string::npos)
            << database;
    }
}

// Two signed programs of the test user admit each other by code identity; a start environment
// with a loader variable gets a program refused, which is why the runner starts everything clean.
TEST(InstalledSystem, SignedProgramsOfTheTestUserAdmitEachOther) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    system.installFile(fixturePath("peer/probe"), "bin/peer-probe");
    const std::string probe = "/usr/local/bin/peer-probe";
    auto signature = platform::validatedStaticSignature(system.usrLocal() + "/bin/peer-probe");
    ASSERT_TRUE(signature.has_value());
    // Lowercase hex, the form in which a verdict reports the cdhash.
    const std::string hash = platform::lowerHex(signature->codeDirectoryHash);
    const std::string socketPath = system.home() + "/p.sock";
    // In the second round the client starts with LD_PRELOAD set, even to an empty value. The
    // server then refuses it with "peer_code_invalid", while the client still verifies the server.
    for (bool injected : {false, true}) {
        SCOPED_TRACE(injected ? "client started with LD_PRELOAD" : "clean client");
        // Removes the previous round's socket so that the new server can bind the same path.
        unlink(socketPath.c_str());
        ChildProcess server(system.options({probe, "serve", socketPath}));
        // Waiting for "ready" keeps the client from connecting before the server listens. On
        // failure, the server's standard error is shown.
        ASSERT_EQ(server.readLine(), "ready") << server.finish().standardError;
        ProcessResult client =
            system.run({probe, "connect", socketPath}, RunAs::testUser,
                       injected ? std::vector<std::string>{"LD_PRELOAD="} : std::vector<std::string>{});
        // Collected after the client has finished. The server is expected to exit with status 0
        // once that one connection is done.
        ProcessResult served = server.finish();
        ASSERT_EQ(served.exitCode, 0) << served.standardError;
        ASSERT_EQ(client.exitCode, 0) << client.standardError;
        nlohmann::json serverVerdict = nlohmann::json::parse(served.standardOutput);
        nlohmann::json clientVerdict = nlohmann::json::parse(client.standardOutput);
        EXPECT_EQ(clientVerdict["reason"], "verified");
        EXPECT_EQ(clientVerdict["identity"]["exe_path"], probe);
        EXPECT_EQ(clientVerdict["identity"]["cdhash"], hash);
        EXPECT_EQ(serverVerdict["reason"], injected ? "peer_code_invalid" : "verified");
        EXPECT_EQ(serverVerdict["identity"]["exe_path"], probe);
    }
}

// Without the right to make a mount namespace (root without CAP_SYS_ADMIN) the runner cannot
// stand in for the machine: it must fail the test that asked for it, with the reason, and run
// nothing.
TEST(InstalledSystem, FailsTheTestWhenNoNamespaceCanBeMade) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    // The capability drop and the fake failure reporter stay in a forked child, so the test
    // process keeps its rights and its failures. The outcome comes back only as an exit status.
    pid_t child = forkTiedChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!dropCapability(CAP_SYS_ADMIN)) _exit(10);
        ::testing::TestPartResultArray failures;
        bool ready = true;
        std::string problem;
        int ranSomething = 0;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            // While the fake reporter is in scope, this thread's failures go into `failures`
            // instead of failing the child. The constructor's failure is the one counted below.
            InstalledSystem system;
            ready = system.ready();
            problem = system.problem();
            ProcessResult result = system.run({"/usr/bin/id", "-u"});
            // Any output from id would mean a program ran without a namespace.
            ranSomething = result.standardOutput.empty() ? 0 : 1;
        }
        // Each broken expectation exits with its own status, which the parent's message maps back
        // to its cause.
        if (ready) _exit(12);
        if (problem.find("mount namespace") == std::string::npos) _exit(13);
        if (failures.size() != 1 || !failures.GetTestPartResult(0).failed()) _exit(14);
        // The recorded failure must quote the same problem text that system.problem() returns.
        if (std::string(failures.GetTestPartResult(0).message()).find(problem) == std::string::npos) _exit(15);
        if (ranSomething != 0) _exit(16);
        _exit(0);
    }
    int status = 0;
    // Retried while interrupted by a signal, so that the child's status is never lost.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal (for instance by a crash) fails here instead of reporting a
    // meaningless status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10-11: cannot drop CAP_SYS_ADMIN; 12: reported ready; 13: no reason given; 14: not exactly one "
           "failure; 15: the failure does not say why; 16: a program ran anyway";
}

}  // namespace
}  // namespace sentrel
