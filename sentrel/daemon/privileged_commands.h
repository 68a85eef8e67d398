// The three commands that change root-owned files: allow (an item name into the policy file),
// upgrade-op (a verified frozen copy of the op tool) and uninstall. Each runs in two phases: the
// user phase does what needs the user and then runs the installed program through sudo with one
// more argument, "--privileged"; that privileged phase does the root-owned work and exits, and
// the user phase ends with its status. Each command takes the whole argument list (program path
// first, then the command word); failures end the process through die.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sentrel/platform/keychain.h"
#include "sentrel/platform/process_start.h"

namespace sentrel {

using Arguments = std::vector<std::string>;

inline constexpr const char* SUDO_PATH = "/usr/bin/sudo";
// The only program ever run through sudo.
inline constexpr const char* INSTALLED_SENTREL_PATH = "/usr/local/bin/sentrel";
inline constexpr const char* SYSTEMCTL_PATH = "/usr/bin/systemctl";
// The user's daemon unit, which stands where the launch agent's property list stands on macOS.
inline constexpr const char* DAEMON_UNIT_NAME = "sentrel.service";
inline constexpr const char* DAEMON_UNIT_DIRECTORY = "/.config/systemd/user/";  // below HOME

// The keychain item the uninstall restore writes.
inline constexpr const char* RESTORED_TOKEN_SERVICE = "sentrel-restored-service-account-token";

int commandAllow(const Arguments& args);
int commandUpgradeOp(const Arguments& args);
int commandUninstall(const Arguments& args);
// The same, with the keychain the restore writes to given (tests pass a stand-in).
int commandUninstall(const Arguments& args, platform::Keychain& keychain);

// Runs the installed program through sudo as "<command> [extra] --privileged" and exits with
// sudo's status; refuses (exit 5) unless the installed program is this very build, protected.
// The extra arguments are the item for allow, and "--source" and resolvedSource for upgrade-op.
[[noreturn]] void reexecInstalledWithSudo(const std::string& command, const std::optional<std::string>& resolvedSource,
                                          const Arguments& args);

// Whether the executable at path lies in root-protected directories below a root-protected
// /usr/local, is a root-owned regular file with one link, no group or other write bit, an
// execute bit and no extended ACL, and carries this running program's own code-directory hash;
// and whether the path still names the file checked.
[[nodiscard]] bool installedSentrelMatchesCurrentProcess(const std::string& path);

// Starts program with the arguments and the standard streams inherited and waits: its exit
// status, 128 + the signal number when a signal ended it, 127 when it could not be started.
// interrupts says whether a Ctrl-C at the terminal meanwhile ends the child alone (sudo, whose
// status is then reported) or this process too.
[[nodiscard]] int runProcess(const std::string& program, const std::vector<std::string>& arguments,
                             platform::TerminalInterrupts interrupts);

// Asks for the unlock password, opens the sealed token and stores it in the keychain under
// RESTORED_TOKEN_SERVICE and the effective user's login name, replacing an earlier item.
[[nodiscard]] bool restoreTokenToLoginKeychain(platform::Keychain& keychain);

}  // namespace sentrel
