// The program's one entry point: the command-line tool and, started with "serve", the daemon.
// It sets the whole configuration before it looks at the command word, then runs one command.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/daemon/daemon_loop.h"
#include "sentrel/daemon/privileged_commands.h"
#include "sentrel/daemon/user_commands.h"
#include "sentrel/platform/crypto_library.h"
#include "sentrel/trust/code_identity.h"
#include "sentrel/trust/config.h"

namespace sentrel {
namespace {

std::vector<std::string> args;
std::string sub;

constexpr std::string_view HELP_TEXT =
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
    "  uninstall   offer to restore the token, then remove Sentrel";

struct Command {
    std::string_view word;
    int (*run)();
};

// Compared in this order, as whole case-sensitive words; any other word prints the help text.
constexpr std::array COMMANDS{
    Command{"serve", []() -> int { serveCommand(); }},
    Command{"upgrade-op", [] { return commandUpgradeOp(args); }},
    Command{"run", []() -> int { commandRun(args); }},
    Command{"allow", [] { return commandAllow(args); }},
    Command{"provision", [] { return commandProvision(args); }},
    Command{"uninstall", [] { return commandUninstall(args); }},
    Command{"unlock", [] { return commandUnlock(args); }},
    Command{"lock", [] { return commandLock(args); }},
    Command{"status", [] { return commandStatus(args); }},
    Command{"get", [] { return commandGet(args); }},
    Command{"meta", [] { return commandMeta(args); }},
};

int printHelp() {
    printLine(HELP_TEXT);
    return 0;
}

void startUp(int argc, char** argv) {
    // Before anything can touch the crypto library, so that no configuration file is read.
    platform::initialiseCryptoWithoutConfiguration();
    config = fixedConfiguration(homeOfEffectiveUser().value_or(std::string()));
    recordProcessCodeIdentity();
    args.assign(argv, argv + argc);
    sub = args.size() > 1 ? args[1] : std::string("help");
}

int dispatch() {
    for (const Command& command : COMMANDS) {
        if (command.word == sub) return command.run();
    }
    return printHelp();
}

}  // namespace
}  // namespace sentrel

int main(int argc, char** argv) {
    sentrel::startUp(argc, argv);
    return sentrel::dispatch();
}
