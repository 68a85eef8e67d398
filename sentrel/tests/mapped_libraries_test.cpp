// Which shared libraries the installed program maps while it runs. The Secret Service library
// and the libraries it brings are for the uninstall's keychain restore alone, which loads them
// when it writes to the keychain: the daemon and the other commands run without them. ICU is
// for texts beyond ASCII, libacl and libuuid for the file checks and staged files of the daemon
// and the privileged commands, libbsd for a password prompt: a client command loads only what its
// own work calls, while the daemon loads ICU, libacl and libuuid as it starts, so that a missing
// one stops the daemon then and not in a request.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sentrel/tests/support/commands.h"
#include "sentrel/tests/support/terminal_session.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// The Secret Service library and the libraries it needs that the program itself does not.
const std::vector<std::string> SECRET_SERVICE_LIBRARIES = {
    "libsecret-1.so", "libgio-2.0.so", "libgobject-2.0.so", "libglib-2.0.so", "libgmodule-2.0.so",
    "libgcrypt.so",   "libgpg-error.so", "libmount.so",     "libblkid.so",    "libselinux.so",
    "libffi.so",      "libpcre2-8.so", "libz.so"};

// ICU's common library and the data it brings, and the two libraries of the file checks.
const std::vector<std::string> DAEMON_LIBRARIES = {"libicuuc.so", "libicudata.so", "libacl.so", "libuuid.so"};

// The password prompt's library and the one it brings.
const std::vector<std::string> PROMPT_LIBRARIES = {"libbsd.so", "libmd.so"};

// The file names of the shared objects mapped into the process ("libcrypto.so.3", ...).
std::set<std::string> mappedLibraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    EXPECT_TRUE(maps.is_open()) << "no maps of process " << pid;
    std::set<std::string> names;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t path = line.find('/');
        if (path == std::string::npos) continue;
        const std::string name = line.substr(line.rfind('/') + 1);
        if (name.find(".so") != std::string::npos) names.insert(name);
    }
    return names;
}

bool isOneOf(const std::string& name, const std::vector<std::string>& libraries) {
    for (const std::string& library : libraries) {
        if (name.rfind(library, 0) == 0) return true;
    }
    return false;
}

// Fails the test when the process maps any of the absent libraries, or not every one of the
// present ones; the program's own libcrypto must be seen, so that an unreadable or empty map
// cannot pass.
void expectMapped(pid_t pid, const std::string& what, const std::vector<std::string>& absent,
                  const std::vector<std::string>& present = {}) {
    SCOPED_TRACE(what);
    ASSERT_GT(pid, 0);
    const std::set<std::string> mapped = mappedLibraries(pid);
    EXPECT_TRUE(mapped.count("libcrypto.so.3")) << "the program's own libraries are mapped";
    for (const std::string& name : mapped) EXPECT_FALSE(isOneOf(name, absent)) << name << " is mapped";
    for (const std::string& library : present) {
        EXPECT_TRUE(std::any_of(mapped.begin(), mapped.end(),
                                [&library](const std::string& name) { return isOneOf(name, {library}); }))
            << library << " is not mapped";
    }
}

class MappedLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.ready()) << broker_.problem();
        broker_.startDaemon();
        TerminalResult unlocked = broker_.unlock();
        ASSERT_EQ(unlocked.exitCode, 0) << unlocked.standardError;
    }

    InstalledBroker broker_;
};

TEST_F(MappedLibraries, TheDaemonServesWithWhatItLoadsAtItsStartAndWithoutTheSecretServiceLibraries) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"status"}, {"get", "api"}}) {
        ProcessResult served = broker_.sentrel(words);
        EXPECT_EQ(served.exitCode, 0) << words[0] << ": " << served.standardError;
    }
    expectMapped(broker_.daemonPid(), "serve, after an unlock, a status and a get", SECRET_SERVICE_LIBRARIES,
                 DAEMON_LIBRARIES);
}

TEST_F(MappedLibraries, AClientCommandMapsOnlyWhatItsOwnWorkCalls) {
    // unlock has checked the daemon's identity over the socket when it prompts.
    TerminalSession unlock(broker_.system().options({INSTALLED_SENTREL, "unlock"}));
    ASSERT_TRUE(unlock.waitForTerminal("Unlock password: ")) << unlock.finish().standardError;
    std::vector<std::string> absent = SECRET_SERVICE_LIBRARIES;
    absent.insert(absent.end(), DAEMON_LIBRARIES.begin(), DAEMON_LIBRARIES.end());
    expectMapped(unlock.pid(), "unlock at its password prompt", absent, PROMPT_LIBRARIES);
}

TEST_F(MappedLibraries, TheUninstallLoadsThemOnlyToWriteToTheKeychain) {
    // Asked and answered, the restore reads the password first: nothing has written yet.
    TerminalSession uninstall(broker_.system().options({INSTALLED_SENTREL, "uninstall"}));
    uninstall.type("y\r");
    ASSERT_TRUE(uninstall.waitForTerminal("Unlock password for Keychain restore: "))
        << uninstall.finish().standardError;
    expectMapped(uninstall.pid(), "uninstall at the restore's password prompt", SECRET_SERVICE_LIBRARIES);
}

}  // namespace
}  // namespace sentrel
