/*
 * Implements allow, upgrade-op and uninstall as two-phase runs. A non-root call re-runs the
 * installed program through sudo with "--privileged" appended, and the root phase does the work
 * and exits. reexecInstalledWithSudo refuses unless installedSentrelMatchesCurrentProcess finds
 * the installed binary in protected directories, with the required owner, group and mode, and
 * carrying this process's code-directory hash. That check is bracketed by lstat calls on the same
 * file. Uninstall does its user-side steps first (an optional Keychain restore, then stopping and
 * unlinking the user unit) and only then runs the root phase that removes fixed paths.
 */
#include "sentrel/daemon/privileged_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sentrel/daemon/user_commands.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/user_database.h"
#include "sentrel/trust/code_identity.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/diagnostics.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/op_freeze.h"
#include "sentrel/trust/policy_update.h"
#include "sentrel/trust/root_owned.h"
#include "sentrel/trust/sealed_store.h"

namespace sentrel {
namespace {

// Always appended last by reexecInstalledWithSudo; each command looks for it at the position its
// own root-phase form puts it.
constexpr const char* PRIVILEGED = "--privileged";

// Fixed here rather than taken from the configuration: these are what the uninstall removes,
// whatever the running build was configured with.
constexpr const char* ROOT_OWNED_FILES[] = {
    "/usr/local/bin/sentrel",
    "/usr/local/etc/sentrel/policy.json",
    "/usr/local/libexec/sentrel/op",
    // The freeze's lock file: the frozen copy's directory goes unless it still holds a backup.
    "/usr/local/libexec/sentrel/.op.lock",
};
constexpr const char* ROOT_OWNED_DIRECTORIES[] = {
    "/usr/local/etc/sentrel",
    "/usr/local/libexec/sentrel",
};

bool isRoot() { return ::geteuid() == 0; }

// Files go before directories because rmdir fails on a non-empty directory; every failure is
// ignored, so one missing path does not stop the rest.
[[noreturn]] void privilegedUninstall() {
    if (!isRoot()) die("uninstall privileged phase requires root", EXIT_SECURITY);
    // Directories that still hold backups or the policy lock stay, silently.
    for (const char* file : ROOT_OWNED_FILES) (void)::unlink(file);
    for (const char* directory : ROOT_OWNED_DIRECTORIES) (void)::rmdir(directory);
    printLine("Sentrel root-owned files removed");
    std::exit(EXIT_OK);
}

// Only ASCII letters are lowered, so "Y" and "YeS" count as yes; a missing line counts as no.
bool answeredYes(const std::optional<SecretBytes>& line) {
    if (!line) return false;
    std::string answer(line->view());
    for (char& c : answer) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return answer == "y" || answer == "yes";
}

}  // namespace

int commandAllow(const Arguments& args) {
    // Either "sentrel allow ITEM" from the user or the same with the marker as a fourth word in
    // the root phase, so args[2] is the item in both.
    if (!(args.size() == 3 || (args.size() == 4 && args[3] == PRIVILEGED))) die("usage: sentrel allow <ITEM>", EXIT_USAGE);
    // Never returns for a non-root caller: the root phase's status ends this process.
    if (!isRoot()) reexecInstalledWithSudo("allow", std::nullopt, args);
    PolicyUpdateResult result = atomicAllowItem(args[2]);
    if (!result.ok) die("policy update failed: " + result.reason, EXIT_SECURITY);
    printLine("policy updated: " + result.reason);
    return EXIT_OK;
}

int commandUpgradeOp(const Arguments& args) {
    if (!isRoot()) {
        // Whatever the user typed, only the source found here is passed on.
        OpSourceResolution source = resolveOpSource(std::nullopt);
        if (!source.path) die("op discovery failed: " + source.reason, EXIT_SECURITY);
        reexecInstalledWithSudo("upgrade-op", source.path, args);
    }
    // Root phase only: either "sentrel upgrade-op --privileged" or "sentrel upgrade-op --source
    // PATH --privileged" as reexecInstalledWithSudo builds it; a bare two-word call by root falls
    // to the usage error.
    std::optional<std::string> explicitSource;
    if (args.size() == 3 && args[2] == PRIVILEGED) {
        explicitSource = std::nullopt;
    } else if (args.size() == 5 && args[2] == "--source" && args[4] == PRIVILEGED) {
        explicitSource = args[3];
    } else {
        die("usage: sentrel upgrade-op", EXIT_USAGE);
    }
    FreezeResult result = freezeOpBinary(explicitSource);
    if (!result.ok) die("op freeze failed: " + result.reason, EXIT_SECURITY);
    printLine("frozen op copy installed and re-validated; restart the Sentrel daemon before credential access");
    return EXIT_OK;
}

int commandUninstall(const Arguments& args) { return commandUninstall(args, platform::loginKeychain()); }

int commandUninstall(const Arguments& args, platform::Keychain& keychain) {
    // Checked first because privilegedUninstall never returns, so everything below runs only for
    // the plain two-word form.
    if (args.size() == 3 && args[2] == PRIVILEGED) privilegedUninstall();
    if (args.size() != 2) die("usage: sentrel uninstall", EXIT_USAGE);
    requireHome();

    printLine("Before removal, Sentrel can offer to restore the service-account token to your login Keychain.");
    std::fputs("Restore it first? [y/N] ", stderr);
    std::fflush(stderr);
    if (answeredYes(readStandardInputLine())) {
        if (!restoreTokenToLoginKeychain(keychain)) die("Keychain restore failed; uninstall cancelled", EXIT_SECURITY);
        printLine("Token restored to the login Keychain; continuing with uninstall");
    }

    // systemctl's own failure is ignored, whatever code it exits with. A Ctrl-C at the terminal
    // ends this process with it; one that reached systemctl alone stops the uninstall all the
    // same, before anything is removed.
    const std::optional<platform::ChildEnd> stopped =
        platform::startAndWait(SYSTEMCTL_PATH, {"--user", "disable", "--now", DAEMON_UNIT_NAME},
                               platform::TerminalInterrupts::endThisProcessToo);
    if (stopped && stopped->cause == platform::ChildEnd::Cause::signal &&
        (stopped->number == SIGINT || stopped->number == SIGQUIT)) {
        platform::endBySignal(stopped->number);
    }
    (void)::unlink((config.HOME + DAEMON_UNIT_DIRECTORY + DAEMON_UNIT_NAME).c_str());
    // Because the unit file has already been unlinked, a failure here, including 127 when sudo
    // could not start, leaves the daemon disabled but the root-owned files in place.
    if (runProcess(SUDO_PATH, {"--", INSTALLED_SENTREL_PATH, "uninstall", PRIVILEGED},
                   platform::TerminalInterrupts::ignoredWhileTheChildRuns) != 0) {
        die("privileged uninstall failed", EXIT_SECURITY);
    }
    printLine("Sentrel uninstalled; encrypted user state remains at " + config.STATE_DIR +
              " unless you remove it explicitly");
    return EXIT_OK;
}

void reexecInstalledWithSudo(const std::string& command, const std::optional<std::string>& resolvedSource,
                             const Arguments& args) {
    std::vector<std::string> extra;
    // For allow only the item at args[2] is forwarded; for upgrade-op the caller's words are
    // dropped and only resolvedSource travels.
    if (command == "allow" && args.size() > 2) {
        extra = {args[2]};
    } else if (command == "upgrade-op" && resolvedSource) {
        extra = {"--source", *resolvedSource};
    }
    if (!installedSentrelMatchesCurrentProcess(INSTALLED_SENTREL_PATH)) {
        die("refusing sudo re-exec: installed sentrel path is not protected", EXIT_SECURITY);
    }
    std::vector<std::string> sudoArguments;
    // Only allow makes sudo ask again even when it holds cached credentials.
    if (command == "allow") sudoArguments.push_back("-k");
    // For "allow db" this builds: sudo -k -- /usr/local/bin/sentrel allow db --privileged.
    sudoArguments.insert(sudoArguments.end(), {"--", INSTALLED_SENTREL_PATH, command});
    sudoArguments.insert(sudoArguments.end(), extra.begin(), extra.end());
    sudoArguments.push_back(PRIVILEGED);
    std::optional<platform::ChildEnd> ended =
        platform::startAndWait(SUDO_PATH, sudoArguments, platform::TerminalInterrupts::ignoredWhileTheChildRuns);
    if (!ended) die("sudo re-exec failed", EXIT_SECURITY);
    // Passes the child's end on as this process's exit code, as exitCodePassingOn derives it.
    std::exit(platform::exitCodePassingOn(*ended));
}

bool installedSentrelMatchesCurrentProcess(const std::string& path) {
    if (protectedDirectoryFailure("/usr/local")) return false;
    if (protectedDirectoryFailure(splitPath(path).directory)) return false;
    struct stat before {};
    // lstat refuses a symbolic link at path; the fstat and sameFile below make sure the descriptor
    // opened is that same file.
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    UniqueFd fd(::open(path.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!fd) return false;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !sameFile(before, opened)) return false;
    // A single link means no other hard-linked name reaches this file.
    if (!S_ISREG(opened.st_mode) || opened.st_uid != config.requiredFrozenOwnerUID ||
        opened.st_gid != config.requiredFrozenGroupGID || (opened.st_mode & GROUP_OR_OTHER_WRITE) != 0 ||
        (opened.st_mode & ANY_EXECUTE) == 0 || opened.st_nlink != 1 ||
        extendedACLState(fd.get()) != ExtendedACLState::none) {
        return false;
    }
    // With no known hash for this process nothing can match, so the check fails rather than
    // skipping the comparison.
    if (!config.processCdhash) return false;
    std::optional<Bytes> installed = staticCdhash(path);
    if (!installed || *installed != *config.processCdhash) return false;
    // staticCdhash reads by path, not by descriptor, so this last lstat is what ties the hash just
    // compared to the file that was opened and checked.
    struct stat after {};
    return ::lstat(path.c_str(), &after) == 0 && sameFile(after, opened);
}

int runProcess(const std::string& program, const std::vector<std::string>& arguments,
               platform::TerminalInterrupts interrupts) {
    std::optional<platform::ChildEnd> ended = platform::startAndWait(program, arguments, interrupts);
    return ended ? platform::exitCodePassingOn(*ended) : 127;
}

bool restoreTokenToLoginKeychain(platform::Keychain& keychain) {
    std::optional<SecretBytes> password = readPasswordFromTTY("Unlock password for Keychain restore: ");
    if (!password) return false;
    SecretBytes token;
    try {
        // Any exception from decryptFromFile becomes false, which the uninstall turns into a
        // cancelled run.
        token = decryptFromFile(password->view());
    } catch (const std::exception&) {
        return false;
    }
    password->wipe();
    std::optional<std::string> account = platform::nameOfEffectiveUser();
    if (!account) return false;
    (void)keychain.deleteGenericPassword(RESTORED_TOKEN_SERVICE, *account);
    return keychain.addGenericPassword(RESTORED_TOKEN_SERVICE, *account, token);
}

}  // namespace sentrel
