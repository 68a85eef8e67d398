// Which shared libraries the installed program maps while it runs. The Secret Service library
// and the libraries it brings are for the uninstall's keychain restore alone, which loads them
// when it writes to the keychain: the daemon and the other commands run without them.
#include <sys/types.h>

#include <gtest/gtest.h>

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

// Fails the test when the process maps any of them; the program's own libcrypto must be seen,
// so that an unreadable or empty map cannot pass.
void expectNoSecretServiceLibraries(pid_t pid, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_GT(pid, 0);
    const std::set<std::string> mapped = mappedLibraries(pid);
    EXPECT_TRUE(mapped.count("libcrypto.so.3")) << "the program's own libraries are mapped";
    for (const std::string& name : mapped) {
        for (const std::string& library : SECRET_SERVICE_LIBRARIES) {
            EXPECT_NE(name.rfind(library, 0), 0u) << name << " is mapped";
        }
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

TEST_F(MappedLibraries, TheDaemonServesWithoutTheSecretServiceLibraries) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"status"}, {"get", "api"}}) {
        ProcessResult served = broker_.sentrel(words);
        EXPECT_EQ(served.exitCode, 0) << words[0] << ": " << served.standardError;
    }
    expectNoSecretServiceLibraries(broker_.daemonPid(), "serve, after an unlock, a status and a get");
}

TEST_F(MappedLibraries, AClientCommandRunsWithoutThem) {
    // unlock has checked the daemon's identity over the socket when it prompts.
    TerminalSession unlock(broker_.system().options({INSTALLED_SENTREL, "unlock"}));
    ASSERT_TRUE(unlock.waitForTerminal("Unlock password: ")) << unlock.finish().standardError;
    expectNoSecretServiceLibraries(unlock.pid(), "unlock at its password prompt");
}

TEST_F(MappedLibraries, TheUninstallLoadsThemOnlyToWriteToTheKeychain) {
    // Asked and answered, the restore reads the password first: nothing has written yet.
    TerminalSession uninstall(broker_.system().options({INSTALLED_SENTREL, "uninstall"}));
    uninstall.type("y\r");
    ASSERT_TRUE(uninstall.waitForTerminal("Unlock password for Keychain restore: "))
        << uninstall.finish().standardError;
    expectNoSecretServiceLibraries(uninstall.pid(), "uninstall at the restore's password prompt");
}

}  // namespace
}  // namespace sentrel
