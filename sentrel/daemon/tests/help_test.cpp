// The help text is what any word that names no command prints, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sentrel/tests/support/process.h"

namespace sentrel {
namespace {

const std::string SENTREL = std::string(SENTREL_BINARY_DIR) + "/sentrel/sentrel";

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

TEST(HelpText, DoesNotDependOnWorkingDirectoryOrEnvironment) {
    auto plain = testing::runProgram({SENTREL, "help"}, {});
    auto elsewhere = testing::runProgram({SENTREL, "help"}, {"HOME=/nonexistent", "PWD=/"}, "/");
    EXPECT_EQ(plain.standardOutput, elsewhere.standardOutput);
    EXPECT_EQ(elsewhere.exitCode, 0);
}

}  // namespace
}  // namespace sentrel
