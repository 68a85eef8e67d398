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
#include "sentrel/platform/peer_process.h"
#include "sentrel/trust/code_identity.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/diagnostics.h"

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

enum class Socket { none, daemon };

struct Command {
    std::string_view word;
    int (*run)();
    // The daemon's socket: served, or talked to through it.
    Socket uses = Socket::none;
};

// Compared in this order, as whole case-sensitive words; any other word prints the help text.
constexpr std::array COMMANDS{
    Command{"serve", []() -> int { serveCommand(); }, Socket::daemon},
    Command{"upgrade-op", [] { return commandUpgradeOp(args); }},
    Command{"run", []() -> int { commandRun(args); }, Socket::daemon},
    Command{"allow", [] { return commandAllow(args); }},
    Command{"provision", [] { return commandProvision(args); }},
    Command{"uninstall", [] { return commandUninstall(args); }},
    Command{"unlock", [] { return commandUnlock(args); }, Socket::daemon},
    Command{"lock", [] { return commandLock(args); }, Socket::daemon},
    Command{"status", [] { return commandStatus(args); }, Socket::daemon},
    Command{"get", [] { return commandGet(args); }, Socket::daemon},
    Command{"meta", [] { return commandMeta(args); }, Socket::daemon},
};

// Each end of the daemon's socket admits the other by its process, which the kernel names only
// from Linux 6.5 on. Without that every connection would be refused with a reason code that
// tells its user nothing, so a command that would connect, or serve, ends here at once, saying
// what is missing. A probe that fails for any other reason proves nothing and is let pass.
void requireSocketPeerNaming() {
    if (platform::socketPeerNaming() == platform::SocketPeerNaming::missing) {
        die("this kernel cannot name the process at the other end of a socket (the socket option "
            "SO_PEERPIDFD is missing); sentrel needs Linux 6.5 or later",
            EXIT_SECURITY);
    }
}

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
        if (command.word != sub) continue;
        if (command.uses == Socket::daemon) requireSocketPeerNaming();
        return command.run();
    }
    return printHelp();
}

}  // namespace
}  // namespace sentrel

int main(int argc, char** argv) {
    sentrel::startUp(argc, argv);
    return sentrel::dispatch();
}
