// allow, upgrade-op and uninstall as their user runs them: the installed program in a private
// namespace, run as the test user, with recording stand-ins at /usr/bin/sudo and
// /usr/bin/systemctl, and with the real sudo under a sudoers file of the test's own.
#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/platform/keychain.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/commands.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/installed_system.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/swap_race.h"
#include "sentrel/tests/support/terminal_session.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

const std::string SUDO_RAN = "stand-in sudo ran\n";
const std::string PRIVILEGED_ALLOW_DB =
    "sudo [-k] [--] [/usr/local/bin/sentrel] [allow] [db] [--privileged]\n";

// ---------------------------------------------------------------------------------------------
// allow and upgrade-op through the recording sudo
// ---------------------------------------------------------------------------------------------

struct SudoCase {
    const char* name;
    std::vector<std::string> words;  // after the program path
    std::string sudoStatus;          // what the stand-in ends with: a number or "signal"
    std::string expectedCall;        // "" when sudo must not be started
    // The exit status sentrel itself must end with.
    int expectedExit;
    // The exact standard error, which is empty whenever sudo's own status is passed through.
    std::string expectedError;
};

// Prints a row by its name in gtest's messages.
void PrintTo(const SudoCase& c, std::ostream* out) { *out << c.name; }

class ThroughSudo : public ::testing::TestWithParam<SudoCase> {};

TEST_P(ThroughSudo, StartsSudoWithTheInstalledProgramAndEndsWithItsStatus) {
    const SudoCase& c = GetParam();
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    installStandInOp(system);
    std::vector<std::string> argv = {INSTALLED_SENTREL};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    ProcessResult result = standIns.run(argv, {"STAND_IN_SUDO_STATUS=" + c.sudoStatus});
    EXPECT_EQ(result.exitCode, c.expectedExit) << result.standardError;
    EXPECT_EQ(standIns.calls(), c.expectedCall);
    EXPECT_EQ(result.standardError, c.expectedError);
    EXPECT_EQ(result.standardOutput, c.expectedCall.empty() ? "" : SUDO_RAN);
}

// Always the discovered /usr/local/bin/op, whatever source was typed. Unlike the allow call, it
// carries no -k.
const std::string UPGRADE_CALL =
    "sudo [--] [/usr/local/bin/sentrel] [upgrade-op] [--source] [/usr/local/bin/op] [--privileged]\n";

// Sudo's exit number is passed through unchanged (0, 2, 5). A sudo ended by the signal gives 128 +
// 15 = 143. A wrong number of items is caught before sudo, with exit 2 and the usage line.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ThroughSudo,
    ::testing::Values(
        SudoCase{"allow_succeeds", {"allow", "db"}, "0", PRIVILEGED_ALLOW_DB, 0, ""},
        SudoCase{"allow_usage_in_the_privileged_run", {"allow", "db"}, "2", PRIVILEGED_ALLOW_DB, 2, ""},
        SudoCase{"allow_policy_failure", {"allow", "db"}, "5", PRIVILEGED_ALLOW_DB, 5, ""},
        SudoCase{"allow_sudo_ended_by_a_signal", {"allow", "db"}, "signal", PRIVILEGED_ALLOW_DB, 128 + 15, ""},
        SudoCase{"allow_typed_privileged_still_goes_through_sudo", {"allow", "db", "--privileged"}, "0",
                 PRIVILEGED_ALLOW_DB, 0, ""},
        SudoCase{"allow_item_with_blanks_is_one_argument", {"allow", " two words "}, "0",
                 "sudo [-k] [--] [/usr/local/bin/sentrel] [allow] [ two words ] [--privileged]\n", 0, ""},
        SudoCase{"allow_without_item", {"allow"}, "0", "", 2, "sentrel: usage: sentrel allow <ITEM>\n"},
        SudoCase{"allow_with_two_items", {"allow", "a", "b"}, "0", "", 2, "sentrel: usage: sentrel allow <ITEM>\n"},
        SudoCase{"upgrade_op_passes_the_discovered_source", {"upgrade-op"}, "0", UPGRADE_CALL, 0, ""},
        SudoCase{"upgrade_op_ignores_a_typed_source", {"upgrade-op", "--source", "/tmp/evil-op", "--privileged"},
                 "0", UPGRADE_CALL, 0, ""},
        SudoCase{"upgrade_op_freeze_failure", {"upgrade-op"}, "5", UPGRADE_CALL, 5, ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Discovery looks only where the test's tree is, whatever op the machine has: on a user's machine
// one in /usr/bin, /usr/local/bin and /opt/homebrew/bin, which the test's programs must not see.
TEST(UpgradeOp, WithoutAnOpToFreezeStopsBeforeSudo) {
    // Builds its own system inside the run and prints the exit status, standard error and recorded
    // calls as one text, so that both ways of running it are compared the same way. It returns 99
    // when the system could not be set up, which the caller sees as a nonzero exit.
    const std::function<int()> upgrade = [] {
        InstalledSystem system;
        if (!system.ready()) {
            std::fprintf(stderr, "%s\n", system.problem().c_str());
            return 99;
        }
        StandIns standIns(system);
        ProcessResult result = standIns.run({INSTALLED_SENTREL, "upgrade-op"});
        std::printf("exit %d\n%s%s", result.exitCode, result.standardError.c_str(), standIns.calls().c_str());
        return 0;
    };
    // Once as this machine is, and once under runOnAUsersMachine, where the comment above has op
    // in the usual places that discovery must not look at.
    for (bool usersMachine : {false, true}) {
        SCOPED_TRACE(usersMachine ? "on a user's machine" : "on this machine");
        ProcessResult outcome = usersMachine ? runOnAUsersMachine(upgrade) : runCaptured(upgrade);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.standardError;
        // No sudo call follows the message.
        EXPECT_EQ(outcome.standardOutput, "exit 5\nsentrel: op discovery failed: source_missing\n");
    }
}

// ---------------------------------------------------------------------------------------------
// The installed program must be this very build, protected, before sudo runs it
// ---------------------------------------------------------------------------------------------

struct DamageCase {
    const char* name;
    std::function<void(InstalledSystem&)> damage;
    // Where the damage also hides op from discovery, upgrade-op stops there, still before sudo.
    std::string upgradeOpError = "sentrel: refusing sudo re-exec: installed sentrel path is not protected\n";
};

// Prints a row by its name in gtest's messages.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class InstalledProgramRefused : public ::testing::TestWithParam<DamageCase> {};

// The program that runs is an identical copy elsewhere, so that the installed one can be broken.
constexpr const char* RUNNING_COPY = "/usr/local/libexec/running/sentrel";

TEST_P(InstalledProgramRefused, AllowAndUpgradeOpStopBeforeSudo) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    installStandInOp(system);
    // The copy that runs is separate from bin/sentrel, so the damage changes only the file that
    // sudo would be asked to run.
    system.installFile(SIGNED_SENTREL, "libexec/running/sentrel");
    GetParam().damage(system);
    for (const std::vector<std::string>& words : {std::vector<std::string>{"allow", "db"},
                                                  std::vector<std::string>{"upgrade-op"}}) {
        SCOPED_TRACE(words[0]);
        std::vector<std::string> argv = {RUNNING_COPY};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessResult result = standIns.run(argv);
        // Both commands end with 5.
        EXPECT_EQ(result.exitCode, 5);
        // allow always reports the installed path as not protected, while upgrade-op reports the
        // row's own error, which may come from discovery instead.
        EXPECT_EQ(result.standardError,
                  words[0] == "allow" ? "sentrel: refusing sudo re-exec: installed sentrel path is not protected\n"
                                      : GetParam().upgradeOpError);
        EXPECT_EQ(standIns.calls(), "") << "sudo was started";
    }
}

// The path the program must be installed at for sudo to be started.
std::string installedPath(const InstalledSystem& system) { return system.usrLocal() + "/bin/sentrel"; }

// Writes the changed bytes to a new file at the path with mode 0755, after unlinking the old one,
// instead of changing the old file in place.
void replaceBytes(const std::string& path, const std::function<void(std::string&)>& change) {
    std::string bytes = readFile(path);
    change(bytes);
    ASSERT_EQ(unlink(path.c_str()), 0);
    writeFile(path, bytes, 0755);
}

// Each row breaks one thing about the installed program or the directories above it. Every row
// must stop both commands before sudo.
INSTANTIATE_TEST_SUITE_P(
    Damages, InstalledProgramRefused,
    ::testing::Values(
        DamageCase{"symbolic_link",
                   [](InstalledSystem& s) {
                       // Moves the real program aside and puts a symbolic link to it, by relative
                       // name, at the installed path, so the path still leads to an intact
                       // program.
                       ASSERT_EQ(rename(installedPath(s).c_str(), (installedPath(s) + "-real").c_str()), 0);
                       ASSERT_EQ(symlink("sentrel-real", installedPath(s).c_str()), 0);
                   }},
        DamageCase{"group_writable", [](InstalledSystem& s) { setMode(installedPath(s), 0775); }},
        DamageCase{"other_writable", [](InstalledSystem& s) { setMode(installedPath(s), 0757); }},
        DamageCase{"not_executable", [](InstalledSystem& s) { setMode(installedPath(s), 0644); }},
        DamageCase{"owned_by_the_user", [](InstalledSystem& s) { setOwner(installedPath(s), s.uid(), 0); }},
        DamageCase{"group_not_root", [](InstalledSystem& s) { setOwner(installedPath(s), 0, s.gid()); }},
        DamageCase{"second_hard_link",
                   [](InstalledSystem& s) {
                       // The same file gets a second name, so its link count becomes 2 while its
                       // bytes stay intact.
                       ASSERT_EQ(link(installedPath(s).c_str(), (installedPath(s) + "-link").c_str()), 0);
                   }},
        DamageCase{"extended_acl", [](InstalledSystem& s) { addUserAclEntry(installedPath(s), s.uid()); }},
        DamageCase{"another_build", [](InstalledSystem& s) { s.installFile(fixturePath("peer/probe"), "bin/sentrel"); }},
        DamageCase{"signature_broken",
                   [](InstalledSystem& s) {
                       // Flips the lowest bit of the byte 100 places before the end, which is
                       // enough to break the signature.
                       replaceBytes(installedPath(s), [](std::string& bytes) { bytes[bytes.size() - 100] ^= 1; });
                   }},
        DamageCase{"missing", [](InstalledSystem& s) { ASSERT_EQ(unlink(installedPath(s).c_str()), 0); }},
        DamageCase{"usr_local_group_writable", [](InstalledSystem& s) { setMode(s.usrLocal(), 0775); },
                   "sentrel: op discovery failed: source_signature_invalid\n"},
        DamageCase{"usr_local_bin_other_writable", [](InstalledSystem& s) { setMode(s.usrLocal() + "/bin", 0777); }},
        DamageCase{"usr_local_bin_owned_by_the_user",
                   [](InstalledSystem& s) { setOwner(s.usrLocal() + "/bin", s.uid(), 0); }},
        // The running copy, not the installed program, lacks a valid signature: no own hash.
        DamageCase{"running_program_has_no_own_hash",
                   [](InstalledSystem& s) {
                       // Here only the running copy is damaged and the installed program is
                       // intact, yet both commands are still refused.
                       replaceBytes(s.usrLocal() + "/libexec/running/sentrel",
                                    [](std::string& bytes) { bytes[bytes.size() - 100] ^= 1; });
                   }}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(InstalledProgram, AnIntactInstallIsRunThroughSudo) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    system.installFile(SIGNED_SENTREL, "libexec/running/sentrel");
    ProcessResult result = standIns.run({RUNNING_COPY, "allow", "db"});
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(standIns.calls(), PRIVILEGED_ALLOW_DB);
}

// ---------------------------------------------------------------------------------------------
// The privileged phases, as root directly and through the real sudo
// ---------------------------------------------------------------------------------------------

TEST(PrivilegedPhase, RootChangesThePolicyAndTheFrozenCopyDirectly) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    installStandInOp(system);
    writeFirstPolicy(system);

    // The first allow reports item_allowed, a repeat reports item_already_allowed, and "*" is
    // refused as invalid_item with exit 5.
    ProcessResult allowed = system.run({INSTALLED_SENTREL, "allow", "db"}, RunAs::root);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.standardError;
    EXPECT_EQ(allowed.standardOutput, "policy updated: item_allowed\n");
    ProcessResult again = system.run({INSTALLED_SENTREL, "allow", "db", "--privileged"}, RunAs::root);
    EXPECT_EQ(again.standardOutput, "policy updated: item_already_allowed\n");
    ProcessResult refused = system.run({INSTALLED_SENTREL, "allow", "*"}, RunAs::root);
    EXPECT_EQ(refused.exitCode, 5);
    EXPECT_EQ(refused.standardError, "sentrel: policy update failed: invalid_item\n");

    // Root's upgrade-op is accepted only as --source PATH --privileged. Each of these three other
    // forms ends with the usage line and exit 2, and the word count in the message tells the rows
    // apart.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"upgrade-op"}, {"upgrade-op", "--source", "/usr/local/bin/op"},
          {"upgrade-op", "--privileged", "extra"}}) {
        std::vector<std::string> argv = {INSTALLED_SENTREL};
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessResult usage = system.run(argv, RunAs::root);
        EXPECT_EQ(usage.exitCode, 2) << words.size();
        EXPECT_EQ(usage.standardError, "sentrel: usage: sentrel upgrade-op\n");
    }
    ProcessResult frozen = system.run({INSTALLED_SENTREL, "upgrade-op", "--source", "/usr/local/bin/op",
                                       "--privileged"}, RunAs::root);
    EXPECT_EQ(frozen.exitCode, 0) << frozen.standardError;
    EXPECT_EQ(frozen.standardOutput,
              "frozen op copy installed and re-validated; restart the Sentrel daemon before credential access\n");
    EXPECT_EQ(readFile(system.usrLocal() + "/libexec/sentrel/op"), readFile(fixturePath("op/signed")));
    // The installed sentrel program given as the source is refused for its signature, and the run
    // ends with 5.
    ProcessResult unsigned_ = system.run({INSTALLED_SENTREL, "upgrade-op", "--source", "/usr/local/bin/sentrel",
                                          "--privileged"}, RunAs::root);
    EXPECT_EQ(unsigned_.exitCode, 5);
    EXPECT_EQ(unsigned_.standardError, "sentrel: op freeze failed: source_signature_invalid\n");
    EXPECT_EQ(standIns.calls(), "") << "root never goes through sudo";
}

TEST(PrivilegedPhase, TheRealSudoRunsTheInstalledProgramAsRoot) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    allowTestUserThroughRealSudo(system);
    installStandInOp(system);

    // With no policy written yet, allow fails in the root phase with policy_unreadable. The
    // message is searched for within standard error rather than compared whole.
    ProcessResult missing = system.run({INSTALLED_SENTREL, "allow", "db"});
    EXPECT_EQ(missing.exitCode, 5) << missing.standardError;
    EXPECT_NE(missing.standardError.find("sentrel: policy update failed: policy_unreadable\n"), std::string::npos)
        << missing.standardError << missing.standardOutput;

    writeFirstPolicy(system);
    ProcessResult allowed = system.run({INSTALLED_SENTREL, "allow", "db"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.standardError;
    EXPECT_EQ(allowed.standardOutput, "policy updated: item_allowed\n");
    // The new policy file names "db".
    EXPECT_NE(readFile(system.usrLocal() + "/etc/sentrel/policy.json").find("\"db\""), std::string::npos);

    // The user runs upgrade-op with no source, so discovery picks it and sudo runs the freeze.
    ProcessResult frozen = system.run({INSTALLED_SENTREL, "upgrade-op"});
    EXPECT_EQ(frozen.exitCode, 0) << frozen.standardError;
    EXPECT_EQ(frozen.standardOutput,
              "frozen op copy installed and re-validated; restart the Sentrel daemon before credential access\n");
    EXPECT_EQ(readFile(system.usrLocal() + "/libexec/sentrel/op"), readFile(fixturePath("op/signed")));
    struct stat status = statusOf(system.usrLocal() + "/libexec/sentrel/op");
    // The frozen copy belongs to root, not to the user who started the command.
    EXPECT_EQ(status.st_uid, 0u);
}

// The root phase as a user whose sudo rights cover only sentrel would drive it: the source lies
// in the user's home, and the user swaps its directory with a link to a root-only directory that
// holds a root-only file, as fast as it can, while root freezes again and again, and tries to
// read every staged copy it sees. Whatever the timing, the user reads no staged copy that was
// not yet inspected, the root-only file is never frozen, and each run either freezes a verified
// copy of the source or refuses the source.
TEST(PrivilegedPhase, ASourceDirectorySwappedWithALinkNeverExposesWhatRootStages) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    installStandInOp(system);
    const std::string signedOp = readFile(fixturePath("op/signed"));
    // A directory and signed op owned by the user. Since the user owns the directory, they can
    // rename it while root reads from it.
    const std::string bin = system.home() + "/bin";
    makeDirectory(bin);
    setOwner(bin, system.uid(), system.gid());
    writeFile(bin + "/op", signedOp, 0755);
    setOwner(bin + "/op", system.uid(), system.gid());
    // A root-only directory (0700) that holds a root-only file at the same name, op.
    const std::string rootOnly = system.root() + "/root-only";
    makeDirectory(rootOnly, 0700);
    const std::string secret = "root-only bytes that the user may not read\n";
    writeFile(rootOnly + "/op", secret, 0700);
    // The link that the swapper exchanges with bin. It is owned by the user, so the user may
    // rename it.
    ASSERT_EQ(symlink(rootOnly.c_str(), (bin + ".swapped").c_str()), 0);
    ASSERT_EQ(lchown((bin + ".swapped").c_str(), system.uid(), system.gid()), 0);
    const std::string frozenDirectory = system.usrLocal() + "/libexec/sentrel";

    // Runs as the user: it keeps exchanging bin and bin.swapped, and tries to read every file in
    // the frozen directory whose name starts with ".op.freeze.". It counts what it saw against the
    // signed bytes until stop().
    SwappingUser swapper(system.uid(), system.gid(), bin, bin + ".swapped", frozenDirectory, ".op.freeze.", signedOp);
    std::map<std::string, int> outcomes;
    // Twenty freezes by root while the swapping goes on, so that runs meet the swap at different
    // moments.
    for (int run = 0; run < 20; ++run) {
        ProcessResult frozen =
            system.run({INSTALLED_SENTREL, "upgrade-op", "--source", bin + "/op", "--privileged"}, RunAs::root);
        // Each distinct exit and message is counted, so the trace shows how often each outcome was
        // met.
        const std::string outcome = frozen.exitCode == 0 ? frozen.standardOutput : frozen.standardError;
        ++outcomes["exit " + std::to_string(frozen.exitCode) + ": " + outcome];
        if (frozen.exitCode == 0) {
            EXPECT_EQ(readFile(frozenDirectory + "/op"), signedOp);
        }
    }
    // Ends the swapping before any check, so the final state is no longer changing.
    const SwapRaceCounts seen = swapper.stop();

    std::string described;
    for (const auto& [outcome, count] : outcomes) described += std::to_string(count) + " x " + outcome;
    SCOPED_TRACE(described + seen.describe());
    // A run may only freeze the source, or refuse it as changed or as unsigned. Any other outcome
    // fails the test.
    for (const auto& [outcome, count] : outcomes) {
        EXPECT_TRUE(outcome ==
                        "exit 0: frozen op copy installed and re-validated; restart the Sentrel daemon before "
                        "credential access\n" ||
                    outcome == "exit 5: sentrel: op freeze failed: source_changed\n" ||
                    outcome == "exit 5: sentrel: op freeze failed: source_signature_invalid\n")
            << outcome;
    }
    // Counts the reads of a staged copy that had not yet been inspected. This must be zero however
    // the swaps fell.
    EXPECT_EQ(seen.stagedReadOtherwise, 0) << "the user read a staged copy that was not yet inspected";
    // If any run froze, the frozen copy is the signed op and never the root-only file.
    if (pathExists(frozenDirectory + "/op")) {
        EXPECT_EQ(readFile(frozenDirectory + "/op"), signedOp);
    }
}

// What stands where op is looked for instead of a regular file, or a regular file that claims
// more code than a signature check reads: root's freeze, given it as the source or meeting it in
// PATH, and the user's discovery refuse it at once as an invalid source (a FIFO without a writer
// would hold an open that waits for one until the run is killed, and hashing the terabyte that a
// file of a few pages claims, almost all of it a hole, would read zeros as long). The time
// allowed is loose, for a busy machine: what matters is that each run ends.
struct SpecialSourceKind {
    const char* name;
    // Creates the object at the path. held keeps any descriptor the object needs open until the
    // test ends.
    std::function<void(const std::string& path, UniqueFd& held)> make;
};

// Prints a row by its name in gtest's messages.
void PrintTo(const SpecialSourceKind& kind, std::ostream* out) { *out << kind.name; }

class SpecialSource : public ::testing::TestWithParam<SpecialSourceKind> {};

TEST_P(SpecialSource, IsRefusedAtOnceByRootAndByDiscovery) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    // Puts the test's own signing anchor in place, so a refusal comes from the source itself and
    // not from missing anchors.
    system.writeAnchors({testAnchorPublicKeyHex()});
    // In PATH, after the fixed places, which hold nothing.
    const std::string path = system.programs() + "/op";
    UniqueFd held;
    GetParam().make(path, held);
    ASSERT_TRUE(pathExists(path));

    const struct {
        const char* name;
        std::function<ProcessResult()> run;
        std::string error;
    } runs[] = {
        {"root given it as the source",
         [&] { return system.run({INSTALLED_SENTREL, "upgrade-op", "--source", path, "--privileged"}, RunAs::root); },
         "sentrel: op freeze failed: source_signature_invalid\n"},
        {"root meeting it in PATH",
         [&] { return system.run({INSTALLED_SENTREL, "upgrade-op", "--privileged"}, RunAs::root); },
         "sentrel: op freeze failed: source_signature_invalid\n"},
        {"the user's discovery", [&] { return standIns.run({INSTALLED_SENTREL, "upgrade-op"}); },
         "sentrel: op discovery failed: source_signature_invalid\n"},
    };
    // Each run must end in well under this time. A run that blocked or read without end would go
    // past it.
    constexpr auto LOOSE_LIMIT = std::chrono::seconds(10);
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = run.run();
        EXPECT_LT(std::chrono::steady_clock::now() - start, LOOSE_LIMIT);
        // The signal is added to the message so that a killed run shows how it ended.
        EXPECT_EQ(result.exitCode, 5) << "signal " << result.terminatingSignal;
        EXPECT_EQ(result.standardError, run.error);
    }
    // None of the three runs left a frozen copy behind.
    EXPECT_FALSE(pathExists(system.usrLocal() + "/libexec/sentrel/op"));
    EXPECT_EQ(standIns.calls(), "") << "discovery failed, so no sudo";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SpecialSource,
    ::testing::Values(
        SpecialSourceKind{"fifo",
                          [](const std::string& path, UniqueFd&) { ASSERT_EQ(mkfifo(path.c_str(), 0755), 0); }},
        SpecialSourceKind{"socket",
                          [](const std::string& path, UniqueFd& held) {
                              // The socket is kept in held so it stays bound and listening while
                              // the runs look at its path.
                              held = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                              sockaddr_un address{};
                              address.sun_family = AF_UNIX;
                              // sun_path must hold the path and its terminating NUL, which is why
                              // the check uses < and not <=.
                              ASSERT_TRUE(held && path.size() < sizeof address.sun_path);
                              // Copies the path together with its NUL into the zeroed address.
                              std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                              const auto* named = reinterpret_cast<const sockaddr*>(&address);
                              ASSERT_EQ(bind(held.get(), named, sizeof address), 0);
                              // A listening socket, with a backlog of 1, so something answers at
                              // the path.
                              ASSERT_EQ(listen(held.get(), 1), 0);
                          }},
        SpecialSourceKind{"character_device",
                          [](const std::string& path, UniqueFd&) {
                              // The kernel's zero device, endless bytes to read.
                              ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0755, makedev(1, 5)), 0);
                          }},
        SpecialSourceKind{"directory", [](const std::string& path, UniqueFd&) { makeDirectory(path); }},
        SpecialSourceKind{"sparse_file_claiming_a_terabyte",
                          [](const std::string& path, UniqueFd&) {
                              // A file made from the signed op whose image claims 1 << 40 =
                              // 1099511627776 bytes of code.
                              writeImageClaimingCodeLength(fixturePath("op/signed"), path, std::uint64_t{1} << 40);
                          }}),
    [](const auto& row) { return std::string(row.param.name); });

// Two root phases of upgrade-op started together, as from two terminals: they freeze one after
// the other, so both succeed, and what stays is the frozen copy and one backup, no staged copy
// and no backup stage file.
TEST(PrivilegedPhase, TwoUpgradesStartedTogetherBothSucceed) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    installStandInOp(system);
    const std::string signedOp = readFile(fixturePath("op/signed"));
    const std::string frozenDirectory = system.usrLocal() + "/libexec/sentrel";
    const std::vector<std::string> upgrade = {INSTALLED_SENTREL, "upgrade-op", "--source", "/usr/local/bin/op",
                                              "--privileged"};
    // Twenty pairs, so that the two runs meet at different moments.
    for (int pair = 0; pair < 20; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        // Both are started before either is waited for, so their runs overlap.
        ChildProcess first(system.options(upgrade, RunAs::root));
        ChildProcess second(system.options(upgrade, RunAs::root));
        // Each of the two must succeed with the freeze message.
        for (const ProcessResult& result : {first.finish(), second.finish()}) {
            EXPECT_EQ(result.exitCode, 0) << result.standardError;
            EXPECT_EQ(result.standardOutput,
                      "frozen op copy installed and re-validated; restart the Sentrel daemon before credential "
                      "access\n");
        }
        // Whole programs are compared as truths: their bytes would bury the message.
        EXPECT_TRUE(readFile(frozenDirectory + "/op") == signedOp) << "the frozen copy is not the source's";
        // Every freeze uses the same source, so the one backup must equal the signed op too.
        const std::vector<std::string> backups = namesStartingWith(frozenDirectory, ".op.previous.");
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_TRUE(readFile(frozenDirectory + "/" + backups[0]) == signedOp)
            << "the backup is not the copy the first upgrade of the pair froze";
        // The frozen directory ends up holding exactly the copy, the lock file and the one backup.
        EXPECT_EQ(namesIn(frozenDirectory), (std::set<std::string>{"op", ".op.lock", backups[0]}));
    }
}

// Root's phases of upgrade-op and allow wait only for locks that no other user can take: a lock,
// shared or exclusive, that the user holds on any place of theirs the user can open (every
// directory and file there is readable by all) holds neither up.
struct HeldPlaceCase {
    const char* name;
    // An absolute path, as it is seen from inside the test's namespace.
    const char* path;  // inside the namespace
    // Selects --exclusive or --shared for flock.
    bool exclusive;
};

// Prints a row by its name in gtest's messages.
void PrintTo(const HeldPlaceCase& c, std::ostream* out) { *out << c.name; }

class LockedByTheUser : public ::testing::TestWithParam<HeldPlaceCase> {};

TEST_P(LockedByTheUser, HoldsUpNeitherRootPhase) {
    const HeldPlaceCase& c = GetParam();
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    installStandInOp(system);
    writeFirstPolicy(system);
    const std::vector<std::string> upgrade = {INSTALLED_SENTREL, "upgrade-op", "--source", "/usr/local/bin/op",
                                              "--privileged"};
    // The first freeze makes the frozen directory and copy that the user then locks.
    ProcessResult first = system.run(upgrade, RunAs::root);
    ASSERT_EQ(first.exitCode, 0) << first.standardError;

    // Runs as the test user: flock takes the lock on the path and keeps it while the shell it
    // starts prints "held" and then becomes a long sleep.
    ChildProcess holder(system.options({"/usr/bin/flock", c.exclusive ? "--exclusive" : "--shared", c.path,
                                        "/bin/sh", "-c", "echo held; exec sleep 1000"}));
    // Waiting for "held" makes sure the user holds the lock before either root phase starts.
    ASSERT_EQ(holder.readLine(), "held") << "the user could not lock " << c.path;

    ChildProcess freeze(system.options(upgrade, RunAs::root));
    // A root phase that waited for the user's lock would still be running at GENEROUS_WAIT, and
    // would not end with 0.
    ProcessResult frozen = freeze.finish(GENEROUS_WAIT);
    EXPECT_EQ(frozen.exitCode, 0) << frozen.standardError;
    EXPECT_EQ(frozen.standardOutput,
              "frozen op copy installed and re-validated; restart the Sentrel daemon before credential access\n");
    ChildProcess allow(system.options({INSTALLED_SENTREL, "allow", "db", "--privileged"}, RunAs::root));
    ProcessResult allowed = allow.finish(GENEROUS_WAIT);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.standardError;
    EXPECT_EQ(allowed.standardOutput, "policy updated: item_allowed\n");
}

// Each place the root phases might lock — the frozen directory, its parent, the frozen copy, the
// policy directory, the policy and the anchors — is held once shared and once exclusive.
INSTANTIATE_TEST_SUITE_P(
    Places, LockedByTheUser,
    ::testing::Values(HeldPlaceCase{"frozen_directory_shared", "/usr/local/libexec/sentrel", false},
                      HeldPlaceCase{"frozen_directory_exclusive", "/usr/local/libexec/sentrel", true},
                      HeldPlaceCase{"its_parent_shared", "/usr/local/libexec", false},
                      HeldPlaceCase{"its_parent_exclusive", "/usr/local/libexec", true},
                      HeldPlaceCase{"frozen_op_shared", "/usr/local/libexec/sentrel/op", false},
                      HeldPlaceCase{"frozen_op_exclusive", "/usr/local/libexec/sentrel/op", true},
                      HeldPlaceCase{"policy_directory_shared", "/usr/local/etc/sentrel", false},
                      HeldPlaceCase{"policy_directory_exclusive", "/usr/local/etc/sentrel", true},
                      HeldPlaceCase{"policy_file_shared", "/usr/local/etc/sentrel/policy.json", false},
                      HeldPlaceCase{"policy_file_exclusive", "/usr/local/etc/sentrel/policy.json", true},
                      HeldPlaceCase{"anchors_file_shared", "/usr/local/etc/sentrel/code-signing-anchors", false},
                      HeldPlaceCase{"anchors_file_exclusive", "/usr/local/etc/sentrel/code-signing-anchors", true}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// uninstall
// ---------------------------------------------------------------------------------------------

const std::string BEFORE_REMOVAL =
    "Before removal, Sentrel can offer to restore the service-account token to your login Keychain.\n";
const std::string RESTORE_PROMPT = "Restore it first? [y/N] ";
const std::string SYSTEMCTL_CALL = "systemctl [--user] [disable] [--now] [sentrel.service]\n";
// Unlike the allow call, the privileged uninstall carries no -k.
const std::string PRIVILEGED_UNINSTALL_CALL = "sudo [--] [/usr/local/bin/sentrel] [uninstall] [--privileged]\n";

struct AnswerCase {
    const char* name;
    // Fed to standard input, so the program meets no terminal.
    std::string input;
    // Whether the answer counts as yes to the restore.
    bool restores;
};

// Prints a row by its name in gtest's messages.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class UninstallAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Without a terminal a restore that was asked for ends at its password prompt (exit 2) before
// anything is removed; every other answer skips it and the removal runs in its fixed order.
TEST_P(UninstallAnswer, DecidesWhetherTheRestoreRuns) {
    const AnswerCase& c = GetParam();
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    const std::string unit = placeDaemonUnit(system);
    // No environment is set, and the answer arrives as piped input.
    ProcessResult result = standIns.run({INSTALLED_SENTREL, "uninstall"}, {}, c.input);
    // With a yes, the restore asks for its password, finds no terminal and ends with 2 right after
    // the prompt. No helper has run at that point and the unit stays.
    if (c.restores) {
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.standardOutput, BEFORE_REMOVAL);
        EXPECT_EQ(result.standardError, RESTORE_PROMPT + "sentrel: " + std::string(NO_TERMINAL_TEXT) + "\n");
        EXPECT_EQ(standIns.calls(), "");
        EXPECT_TRUE(pathExists(unit));
        return;
    }
    // With a no, the prompt is the only thing on standard error. systemctl runs before sudo, and
    // the unit is gone.
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardError, RESTORE_PROMPT);
    // On a pipe, in the order printed: the user phase's lines around the helpers' own.
    EXPECT_EQ(result.standardOutput, BEFORE_REMOVAL + "stand-in systemctl ran\n" + SUDO_RAN +
                                         "Sentrel uninstalled; encrypted user state remains at " + system.home() +
                                         "/.sentrel unless you remove it explicitly\n");
    EXPECT_EQ(standIns.calls(), SYSTEMCTL_CALL + PRIVILEGED_UNINSTALL_CALL);
    EXPECT_FALSE(pathExists(unit));
}

// Yes is y, YES, or Yes, ended by a line feed, by a carriage return and line feed, or by the end
// of input. A blank next to the word, a lone carriage return, "ye", an empty line, or no input at
// all count as no.
INSTANTIATE_TEST_SUITE_P(Answers, UninstallAnswer,
                         ::testing::Values(AnswerCase{"y", "y\n", true}, AnswerCase{"YES", "YES\n", true},
                                           AnswerCase{"Yes_with_crlf", "Yes\r\n", true},
                                           AnswerCase{"y_without_line_end", "y", true},
                                           AnswerCase{"leading_space", " y\n", false},
                                           AnswerCase{"trailing_space", "y \n", false},
                                           // Without its line feed a carriage return is no line end.
                                           AnswerCase{"y_carriage_return_at_end_of_input", "y\r", false},
                                           AnswerCase{"n", "n\n", false}, AnswerCase{"empty_line", "\n", false},
                                           AnswerCase{"ye", "ye\n", false},
                                           AnswerCase{"end_of_input", "", false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(Uninstall, AFailedPrivilegedRunIsReportedAfterTheUnitIsGone) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    // Sudo fails once by exiting 1 and once by a signal. In both passes systemctl also exits 1.
    for (const std::string& status : {std::string("1"), std::string("signal")}) {
        SCOPED_TRACE(status);
        // Clears the record so that each pass's calls are checked on their own.
        standIns.clearCalls();
        ProcessResult result = standIns.run({INSTALLED_SENTREL, "uninstall"},
                                            {"STAND_IN_SUDO_STATUS=" + status, "STAND_IN_SYSTEMCTL_STATUS=1"}, "n\n");
        // A failed privileged run ends the uninstall with 5 and a single message, and systemctl
        // ran before it.
        EXPECT_EQ(result.exitCode, 5);
        EXPECT_EQ(result.standardError, RESTORE_PROMPT + "sentrel: privileged uninstall failed\n");
        EXPECT_EQ(standIns.calls(), SYSTEMCTL_CALL + PRIVILEGED_UNINSTALL_CALL) << "systemctl's failure is ignored";
    }
    // Any extra word is a usage error (exit 2).
    ProcessResult usage = standIns.run({INSTALLED_SENTREL, "uninstall", "now"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.standardError, "sentrel: usage: sentrel uninstall\n");
    // The privileged phase started without root is refused with 5.
    ProcessResult notRoot = standIns.run({INSTALLED_SENTREL, "uninstall", "--privileged"});
    EXPECT_EQ(notRoot.exitCode, 5);
    EXPECT_EQ(notRoot.standardError, "sentrel: uninstall privileged phase requires root\n");
}

// Only a signal that ended systemctl is an interrupt: a systemctl that exits with the code a
// shell would give an interrupted program (130, or 131 for a quit) failed by itself, and its
// failure is ignored like any other.
TEST(Uninstall, ASystemctlThatExitsWithAnInterruptsCodeDoesNotStopIt) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    // Exit numbers 130 and 131, given by systemctl itself with no signal involved.
    for (const char* code : {"130", "131"}) {
        SCOPED_TRACE(std::string("systemctl exits ") + code);
        standIns.clearCalls();
        // Placed again on each pass, because the previous pass's uninstall removed it.
        const std::string unit = placeDaemonUnit(system);
        ProcessResult result =
            standIns.run({INSTALLED_SENTREL, "uninstall"}, {std::string("STAND_IN_SYSTEMCTL_STATUS=") + code}, "n\n");
        // The uninstall itself was not ended by a signal.
        EXPECT_EQ(result.terminatingSignal, 0);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(standIns.calls(), SYSTEMCTL_CALL + PRIVILEGED_UNINSTALL_CALL) << "sudo must run";
        EXPECT_FALSE(pathExists(unit));
    }
}

// A Ctrl-C while systemctl runs stops the uninstall there: the unit file stays and sudo never
// runs, so no root-owned file is removed either. At a terminal the interrupt ends the uninstall
// together with systemctl; one that reached systemctl alone ends it the same way.
TEST(Uninstall, AnInterruptDuringSystemctlStopsItBeforeAnythingIsRemoved) {
    for (bool atTheTerminal : {true, false}) {
        SCOPED_TRACE(atTheTerminal ? "Ctrl-C at the terminal" : "an interrupt of systemctl alone");
        InstalledSystem system;
        ASSERT_TRUE(system.ready()) << system.problem();
        StandIns standIns(system);
        const std::string unit = placeDaemonUnit(system);
        int endedBy = 0;
        if (atTheTerminal) {
            // With the status set to wait, systemctl stays running, and the answer no skips the
            // restore.
            TerminalSession session(
                standIns.options({INSTALLED_SENTREL, "uninstall"}, {"STAND_IN_SYSTEMCTL_STATUS=wait"}),
                std::string("n\n"));
            // Polls every 20 ms for up to 20 s until systemctl's call is recorded, so that Ctrl-C
            // arrives while it runs.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (standIns.calls() != SYSTEMCTL_CALL && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_EQ(standIns.calls(), SYSTEMCTL_CALL) << "systemctl did not start within 20 s";
            // Typed at the terminal as the interrupt character.
            session.type("\x03");
            TerminalResult result = session.finish();
            EXPECT_EQ(result.standardOutput, BEFORE_REMOVAL + "stand-in systemctl ran\n");
            endedBy = result.terminatingSignal;
        } else {
            ProcessResult result =
                standIns.run({INSTALLED_SENTREL, "uninstall"}, {"STAND_IN_SYSTEMCTL_STATUS=interrupt"});
            EXPECT_EQ(result.standardOutput, BEFORE_REMOVAL + "stand-in systemctl ran\n");
            endedBy = result.terminatingSignal;
        }
        // Both ways end the uninstall itself by SIGINT, before sudo.
        EXPECT_EQ(endedBy, SIGINT);
        EXPECT_EQ(standIns.calls(), SYSTEMCTL_CALL) << "sudo must not run";
        EXPECT_TRUE(pathExists(unit));
        // The installed program is still in place as well.
        EXPECT_TRUE(pathExists(system.usrLocal() + "/bin/sentrel"));
    }
}

// Each command's results go to a standard output that takes nothing: the command stops at the
// first line it cannot write, with the system's reason and exit 1. What root's allow, upgrade-op
// and privileged uninstall did stays done; the user's uninstall has removed nothing yet.
TEST(StandardOutput, AResultThatCannotBeWrittenIsAFailure) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    installStandInOp(system);
    const std::string unit = placeDaemonUnit(system);
    // Prepends the program path and runs the command as root, with standard output set to the
    // given output that cannot be written.
    auto asRoot = [&](const UnwritableOutput& output, std::vector<std::string> words) {
        words.insert(words.begin(), INSTALLED_SENTREL);
        return system.run(withStandardOutput(output, words), RunAs::root);
    };
    // Each output comes with a name and the system's reason text that the error line must end
    // with.
    for (const UnwritableOutput& output : UNWRITABLE_OUTPUTS) {
        SCOPED_TRACE(output.name);
        const std::string expectedError =
            std::string("sentrel: could not write to standard output: ") + output.reason + "\n";
        // A first policy is written again on each pass, so that allowing "db" changes the file
        // each time.
        writeFirstPolicy(system);
        ProcessResult allowed = asRoot(output, {"allow", "db"});
        EXPECT_EQ(allowed.exitCode, 1);
        EXPECT_EQ(allowed.standardError, expectedError);
        // The policy was changed before the result line failed, and the change stays.
        EXPECT_NE(readFile(system.usrLocal() + "/etc/sentrel/policy.json").find("\"db\""), std::string::npos);
        ProcessResult frozen = asRoot(output, {"upgrade-op", "--source", "/usr/local/bin/op", "--privileged"});
        EXPECT_EQ(frozen.exitCode, 1);
        EXPECT_EQ(frozen.standardError, expectedError);
        // The freeze was done even though its result line could not be written.
        EXPECT_EQ(readFile(system.usrLocal() + "/libexec/sentrel/op"), readFile(fixturePath("op/signed")));

        standIns.clearCalls();
        // The user's uninstall fails at its very first line, before the prompt, so no helper runs
        // and the unit stays.
        ProcessResult userPhase = standIns.run(withStandardOutput(output, {INSTALLED_SENTREL, "uninstall"}));
        EXPECT_EQ(userPhase.exitCode, 1);
        EXPECT_EQ(userPhase.standardError, expectedError);
        EXPECT_EQ(standIns.calls(), "") << "nothing runs after the first line failed";
        EXPECT_TRUE(pathExists(unit));

        ProcessResult removed = asRoot(output, {"uninstall", "--privileged"});
        EXPECT_EQ(removed.exitCode, 1);
        EXPECT_EQ(removed.standardError, expectedError);
        // The removal comes before the line, so the program is already gone when the run fails.
        EXPECT_FALSE(pathExists(system.usrLocal() + "/bin/sentrel")) << "the line comes after the removal";
        // Puts the program back so the next output can be tried from the same start.
        system.installFile(SIGNED_SENTREL, "bin/sentrel");
    }
}

TEST(Uninstall, ThePrivilegedPhaseRemovesTheRootOwnedFilesAndKeepsDirectoriesWithBackups) {
    for (bool withBackups : {false, true}) {
        SCOPED_TRACE(withBackups ? "after a second allow and upgrade" : "fresh install");
        InstalledSystem system;
        ASSERT_TRUE(system.ready()) << system.problem();
        installStandInOp(system);
        writeFirstPolicy(system);
        // No --source is given, so root looks for op itself.
        const std::vector<std::string> freeze = {INSTALLED_SENTREL, "upgrade-op", "--privileged"};
        ASSERT_EQ(system.run(freeze, RunAs::root).exitCode, 0);
        // A second allow and a second freeze leave backups beside the policy and the frozen copy.
        if (withBackups) {
            ASSERT_EQ(system.run({INSTALLED_SENTREL, "allow", "db"}, RunAs::root).exitCode, 0);
            ASSERT_EQ(system.run(freeze, RunAs::root).exitCode, 0);
        } else {
            // The policy directory holds the anchors file too; without it the directory can go.
            ASSERT_EQ(unlink((system.usrLocal() + "/etc/sentrel/code-signing-anchors").c_str()), 0);
        }
        // The removal leaves root's files gone and prints one line.
        ProcessResult result = system.run({INSTALLED_SENTREL, "uninstall", "--privileged"}, RunAs::root);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, "Sentrel root-owned files removed\n");
        EXPECT_EQ(result.standardError, "");
        EXPECT_FALSE(pathExists(system.usrLocal() + "/bin/sentrel"));
        EXPECT_FALSE(pathExists(system.usrLocal() + "/etc/sentrel/policy.json"));
        EXPECT_FALSE(pathExists(system.usrLocal() + "/libexec/sentrel/op"));
        // Each directory stays exactly when backups remain in it.
        EXPECT_EQ(pathExists(system.usrLocal() + "/etc/sentrel"), withBackups);
        EXPECT_EQ(pathExists(system.usrLocal() + "/libexec/sentrel"), withBackups);
        if (withBackups) {
            std::set<std::string> kept = namesIn(system.usrLocal() + "/etc/sentrel");
            // The policy lock file is among what stays.
            EXPECT_TRUE(kept.count(".policy.lock")) << "the lock file stays";
            // Exactly one entry stays: the backup of the first copy.
            EXPECT_EQ(namesIn(system.usrLocal() + "/libexec/sentrel").size(), 1u) << "one backup of the first copy";
        }
        // The op at /usr/local/bin/op, which the freezes used as their source, is left in place.
        EXPECT_TRUE(pathExists(system.usrLocal() + "/bin/op")) << "nothing else is touched";
    }
}

// ---------------------------------------------------------------------------------------------
// The keychain restore, read back through a real gnome-keyring on a private session bus
// ---------------------------------------------------------------------------------------------

// libraryMissing: an unlocked keyring, but the Secret Service library is no library (an empty
// file mounted over it), so loading it at the restore fails.
enum class Keyring { unlocked, unlockedWithEarlierItem, notStarted, noSessionBus, libraryMissing };

// Without a user service manager no XDG_RUNTIME_DIR is set, and the bus is looked for in the
// user's ~/.cache instead, which the user may or may not have already.
enum class RuntimeDirectory { named, unnamed, unnamedWithAnEmptyCacheOfTheUsers };

struct RestoreCase {
    const char* name;
    Keyring keyring;
    // What the test types at the restore's password prompt.
    std::string password;  // typed at the restore's prompt
    // Whether the token must end up in the keyring and the uninstall go on.
    bool restored;
    // Whether XDG_RUNTIME_DIR is set, and whether a ~/.cache of the user's exists beforehand.
    RuntimeDirectory runtimeDirectory = RuntimeDirectory::named;
};

// Prints a row by its name in gtest's messages.
void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }

class KeychainRestore : public ::testing::TestWithParam<RestoreCase> {};

// The service attribute the script stores an earlier item under and reads back after the
// uninstall.
const std::string RESTORED_SERVICE = "sentrel-restored-service-account-token";
constexpr const char* RESTORE_TOKEN = "ops_token_to_restore";
constexpr const char* RESTORE_PASSWORD = "restore pw";

// Runs on the session bus: the keyring daemon unlocked (or not), an earlier item, the uninstall,
// then what the keyring holds afterwards, written to files in the home.
const std::string KEYRING_SCRIPT =
    "cd \"$HOME\"\n"
    "if [ \"$KEYRING\" != none ]; then\n"
    "  printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
    "fi\n"
    "if [ \"$KEYRING\" = earlier ]; then\n"
    "  printf earlier-value | secret-tool store --label=earlier service " + RESTORED_SERVICE +
    " account sntuser\n"
    "fi\n"
    "/usr/local/bin/sentrel uninstall\n"
    "status=$?\n"
    "secret-tool lookup service " + RESTORED_SERVICE + " account sntuser > readback 2>/dev/null\n"
    "secret-tool search --all service " + RESTORED_SERVICE + " account sntuser 2>/dev/null | grep -c '^\\[' > items\n"
    "exit $status\n";

// The file the loader finds for the Secret Service library.
std::string secretServiceLibraryFile() {
    // Loads the library by the same name the platform code uses and asks the link map for the file
    // name the loader chose. It returns "" if any step fails, and the caller then shows dlerror().
    void* library = dlopen(platform::SECRET_SERVICE_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    link_map* map = nullptr;
    if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "";
    return map->l_name;
}

TEST_P(KeychainRestore, StoresTheTokenOrCancelsTheUninstall) {
    const RestoreCase& c = GetParam();
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    const std::string unit = placeDaemonUnit(system);
    // Provisions the token under RESTORE_PASSWORD, typed twice, so the restore has something to
    // unlock.
    TerminalResult provisioned =
        provisionAtTerminal(system, std::string(RESTORE_TOKEN) + "\n", RESTORE_PASSWORD, RESTORE_PASSWORD);
    ASSERT_EQ(provisioned.exitCode, 0) << provisioned.standardError;
    // A runtime directory of the user's, mode 0700. It is passed only when the row names one.
    const std::string runtime = system.home() + "/runtime";
    makeDirectory(runtime, 0700);
    setOwner(runtime, system.uid(), system.gid());
    const std::string cache = system.home() + "/.cache";
    // In that row an empty ~/.cache of the user's exists beforehand, and its inode is recorded so
    // the test can tell whether it was kept or replaced.
    const bool usersCache = c.runtimeDirectory == RuntimeDirectory::unnamedWithAnEmptyCacheOfTheUsers;
    struct stat cacheBefore {};
    if (usersCache) {
        makeDirectory(cache, 0700);
        setOwner(cache, system.uid(), system.gid());
        cacheBefore = statusOf(cache);
    }
    // Mounting /dev/null over the file the loader found makes the library impossible to load
    // during the restore.
    if (c.keyring == Keyring::libraryMissing) {
        const std::string library = secretServiceLibraryFile();
        ASSERT_FALSE(library.empty()) << dlerror();
        mountOver(system, "/dev/null", library);
    }

    // Tells the script whether to store an earlier item (earlier), start no keyring (none), or
    // only unlock it.
    const char* keyring = c.keyring == Keyring::unlockedWithEarlierItem ? "earlier"
                          : c.keyring == Keyring::notStarted           ? "none"
                                                                       : "unlocked";
    // dbus-run-session gives the script a private session bus. Without a bus, the uninstall runs
    // by itself.
    std::vector<std::string> argv = {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", KEYRING_SCRIPT};
    if (c.keyring == Keyring::noSessionBus) argv = {INSTALLED_SENTREL, "uninstall"};
    std::vector<std::string> environment = {std::string("KEYRING=") + keyring};
    // Left unset for the unnamed rows, so the restore has to look for the bus elsewhere.
    if (c.runtimeDirectory == RuntimeDirectory::named) environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    TerminalSession session(standIns.options(argv, environment));
    // Answers yes with the carriage return a terminal's Enter sends, then waits for the password
    // prompt before typing.
    session.type("y\r");
    ASSERT_TRUE(session.waitForTerminal("Unlock password for Keychain restore: ")) << session.finish().standardError;
    session.type(c.password + "\r");
    TerminalResult result = session.finish();
    // Nothing the terminal showed may contain the password.
    EXPECT_EQ(result.terminal.find(c.password), std::string::npos) << "the password was echoed";

    // After a restore the run goes on as without one. The keyring then yields the token, and a
    // single item remains, so any earlier item was replaced rather than kept beside it.
    if (c.restored) {
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, BEFORE_REMOVAL +
                                             "Token restored to the login Keychain; continuing with uninstall\n"
                                             "stand-in systemctl ran\n" +
                                             SUDO_RAN + "Sentrel uninstalled; encrypted user state remains at " +
                                             system.home() + "/.sentrel unless you remove it explicitly\n");
        EXPECT_EQ(readFile(system.home() + "/readback"), RESTORE_TOKEN);
        EXPECT_EQ(readFile(system.home() + "/items"), "1\n") << "the earlier item was replaced";
        EXPECT_EQ(standIns.calls(), SYSTEMCTL_CALL + PRIVILEGED_UNINSTALL_CALL);
        EXPECT_FALSE(pathExists(unit));
    } else {
        // A failed restore cancels with exit 5 before any helper runs, and the unit stays.
        EXPECT_EQ(result.exitCode, 5);
        EXPECT_NE(result.standardError.find("sentrel: Keychain restore failed; uninstall cancelled\n"), std::string::npos)
            << result.standardError;
        EXPECT_EQ(result.standardOutput, BEFORE_REMOVAL);
        EXPECT_EQ(standIns.calls(), "") << "nothing is removed after a failed restore";
        EXPECT_TRUE(pathExists(unit));
    }
    // Either way the user's encrypted state remains in their home.
    EXPECT_TRUE(pathExists(system.home() + "/.sentrel/secrets/master.enc")) << "the user's state stays";
    // An existing ~/.cache of the user's must be the same directory afterwards. Where none
    // existed, none may be left behind.
    if (usersCache) {
        ASSERT_TRUE(pathExists(cache)) << "the user's own ~/.cache was removed";
        EXPECT_EQ(statusOf(cache).st_ino, cacheBefore.st_ino) << "the user's own ~/.cache was replaced";
    } else {
        EXPECT_FALSE(pathExists(cache)) << "the restore left a ~/.cache behind";
    }
}

// Only the two rows with an unlocked keyring and the right password restore. Every other row must
// cancel the uninstall.
INSTANTIATE_TEST_SUITE_P(
    Keyrings, KeychainRestore,
    ::testing::Values(RestoreCase{"fresh_keyring", Keyring::unlocked, RESTORE_PASSWORD, true},
                      RestoreCase{"over_an_earlier_value", Keyring::unlockedWithEarlierItem, RESTORE_PASSWORD, true},
                      RestoreCase{"wrong_password", Keyring::unlocked, "not the password", false},
                      RestoreCase{"no_default_collection", Keyring::notStarted, RESTORE_PASSWORD, false},
                      RestoreCase{"no_session_bus", Keyring::noSessionBus, RESTORE_PASSWORD, false},
                      RestoreCase{"no_session_bus_nor_runtime_directory", Keyring::noSessionBus, RESTORE_PASSWORD,
                                  false, RuntimeDirectory::unnamed},
                      RestoreCase{"no_session_bus_nor_runtime_directory_beside_the_users_cache", Keyring::noSessionBus,
                                  RESTORE_PASSWORD, false, RuntimeDirectory::unnamedWithAnEmptyCacheOfTheUsers},
                      RestoreCase{"secret_service_library_missing", Keyring::libraryMissing, RESTORE_PASSWORD, false}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace sentrel
