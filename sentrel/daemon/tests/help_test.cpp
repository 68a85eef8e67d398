// The help text is what any word that names no command prints, byte for byte.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/kernel_state.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel {
namespace {

const std::string& SENTREL = testing::SIGNED_SENTREL;

const std::string EXPECTED_HELP =
    "sentrel \xE2\x80\x94 credential broker\n"
    "\n"
    "  serve       run the daemon (launchd; starts LOCKED)\n"
    "  provision   read a token on stdin, encrypt to master.enc\n"
    "  unlock      prompt on the TTY and unlock the running daemon\n"
    "  lock        best-effort clear of the in-memory token\n"
    "  status      lock state + counters (no secrets)\n"
    "  get <ITEM>  print ONE item value\n"
    "  meta <ITEM> print an item's field LABELS and types (never values)\n"
    "  run --profile NAME -- <command>  inject profile values into child environment\n"
    "  allow <ITEM> add one item name to policy through sudo (no unlock needed)\n"
    "  upgrade-op  verify and replace the frozen 1Password CLI copy\n"
    "  uninstall   offer to restore the token, then remove Sentrel\n";

TEST(HelpText, IsThirteenLinesOf692BytesAndOneFinalLineFeed) {
    EXPECT_EQ(EXPECTED_HELP.size(), 693u);
    auto result = testing::runProgram({SENTREL}, {});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, EXPECTED_HELP);
    EXPECT_EQ(result.standardError, "");
}

TEST(HelpText, EveryWordThatNamesNoCommandPrintsIt) {
    const std::vector<std::vector<std::string>> argumentLists = {
        {"help"}, {"--help"}, {"-h"}, {"HELP"}, {"Serve"}, {""}, {"serve "}, {"help", "serve", "--x"},
    };
    for (const auto& arguments : argumentLists) {
        std::vector<std::string> argv{SENTREL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto result = testing::runProgram(argv, {});
        EXPECT_EQ(result.exitCode, 0) << arguments[0];
        EXPECT_EQ(result.standardOutput, EXPECTED_HELP) << "'" << arguments[0] << "'";
    }
}

// The help text is output like any command's: one that cannot be written is no success.
TEST(HelpText, AStandardOutputThatCannotBeWrittenIsAFailure) {
    for (const testing::UnwritableOutput& output : testing::UNWRITABLE_OUTPUTS) {
        auto result = testing::runProgram(testing::withStandardOutput(output, {SENTREL, "help"}), {});
        EXPECT_EQ(result.exitCode, 1) << output.name;
        EXPECT_EQ(result.standardError, std::string("sentrel: could not write to standard output: ") + output.reason +
                                            "\n")
            << output.name;
    }
}

TEST(HelpText, DoesNotDependOnWorkingDirectoryOrEnvironment) {
    auto plain = testing::runProgram({SENTREL, "help"}, {});
    auto elsewhere = testing::runProgram({SENTREL, "help"}, {"HOME=/nonexistent", "PWD=/"}, "/");
    EXPECT_EQ(plain.standardOutput, elsewhere.standardOutput);
    EXPECT_EQ(elsewhere.exitCode, 0);
}

// The one start-up step that reads the program's own image is its code-directory hash: a
// private copy of the signed program, watched for opens and closes, shows that it ran. Exec
// keeps its own reference to the image until the process exits, so a close before then is the
// hash being taken. Standard output is a full pipe, so the help text cannot be written until
// the test has looked: whatever was closed by then happened before the text was printed.
TEST(HelpText, IsPrintedOnlyAfterTheOwnCodeIdentityWasTaken) {
    testing::TempDir tree;
    const std::string copy = tree / "sentrel";
    testing::writeFile(copy, testing::readFile(SENTREL), 0755);
    UniqueFd watcher(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watcher);
    ASSERT_GE(inotify_add_watch(watcher.get(), copy.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    UniqueFd reader(out[0]);
    UniqueFd writer(out[1]);
    ASSERT_EQ(fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    for (;;) {
        ssize_t n = write(writer.get(), filler.data(), filler.size());
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(fcntl(writer.get(), F_SETFL, 0), 0);

    pid_t child = testing::forkTiedChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(writer.get(), STDOUT_FILENO);
        const char* argv[] = {copy.c_str(), "help", nullptr};
        const char* envp[] = {nullptr};
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(127);
    }
    writer.reset();

    // Blocked writing standard output: its current system call is a write.
    const std::string syscallFile = "/proc/" + std::to_string(child) + "/syscall";
    bool blocked = false;
    const auto giveUp = std::chrono::steady_clock::now() + testing::GENEROUS_WAIT;
    while (!(blocked = testing::blockedInWrite(syscallFile)) && std::chrono::steady_clock::now() < giveUp) {
        usleep(10000);
    }
    int opens = 0;
    int closes = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watcher.get(), events, sizeof events)) > 0;) {
        for (char* at = events; at < events + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_OPEN) ++opens;
            if (event->mask & IN_CLOSE_NOWRITE) ++closes;
            at += sizeof(inotify_event) + event->len;
        }
    }

    std::string output;
    char buffer[65536];
    for (ssize_t n; (n = read(reader.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(blocked) << "the program never blocked writing its help text";
    EXPECT_GE(opens, 1);
    EXPECT_GE(closes, 1) << "the program's own image was not read before the help text was printed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(output, std::string(filled, 'f') + EXPECTED_HELP);
}

// The crypto library would read a configuration file named in the environment (and could load
// code from it); the program reads none, whatever its environment says.
TEST(HelpText, NoCryptoConfigurationFileFromTheEnvironmentIsRead) {
    testing::TempDir tree;
    const std::string configuration = tree / "openssl.cnf";
    testing::writeFile(configuration, "openssl_conf = init\n[init]\n", 0644);
    UniqueFd watcher(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watcher);
    ASSERT_GE(inotify_add_watch(watcher.get(), configuration.c_str(), IN_OPEN), 0);
    auto result = testing::runProgram({SENTREL, "help"}, {"OPENSSL_CONF=" + configuration});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardOutput, EXPECTED_HELP);
    char events[4096];
    EXPECT_LE(read(watcher.get(), events, sizeof events), 0) << configuration << " was opened";
}

}  // namespace
}  // namespace sentrel
