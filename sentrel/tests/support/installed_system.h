// Runs the real, installed, signed programs with their real fixed paths, without changing the
// machine: a private mount namespace in which a temporary tree stands over /usr/local, and a
// private /etc (private_etc.h) whose passwd and group add a test user whose home lies in that tree.
//
// An InstalledSystem owns one temporary tree (under /tmp, short enough that the home's socket
// path stays far below 103 bytes) and one mount namespace, held open by a small holder process
// for the object's lifetime. Every program it starts joins that namespace, so a daemon and its
// clients see the same /usr/local. In the tree:
//
//   <root>/usr-local                 mounted over /usr/local; root-owned, 0755
//   <root>/usr-local/bin/sentrel     the build's signed sentrel, copied byte for byte, root-owned,
//                                    0755, its signature and hash checked against the build's
//   <root>/usr-local/etc, libexec    root-owned, 0755, otherwise empty
//   <root>/bin                       a link to each program of /usr/bin but op: PATH's one
//                                    directory besides /usr/local/bin
//   <root>/empty                     mounted over each directory outside /usr/local where op
//                                    discovery looks first (/opt/homebrew/bin), where one exists
//   <root>/home                      the test user's home, owned by the test user, 0700
//   <root>/etc-layers                inside the namespace, the tmpfs of the overlay over /etc;
//                                    its passwd and group are the machine's as they were when the
//                                    object was made, plus the test user (the machine's later
//                                    changes to them do not show, nor undo the test user)
//
// So op discovery finds no op the machine has (a user's machine has one in /usr/bin or
// /usr/local/bin, an old install one in /usr/local/libexec/sentrel): only what a test puts in
// the tree.
//
// Programs start with a clean environment (PATH, HOME, USER, LOGNAME, LANG and nothing else,
// plus what a test adds) and standard input from /dev/null, as the test user unless asked to
// run as root. Inside the namespace the paths are the production ones ("/usr/local/bin/sentrel");
// outside, the tree's paths (usrLocal() + "/bin/sentrel") reach the same files.
//
// Needs root (CI runs as root). When the namespace cannot be made, ready() is false, problem()
// says why, and the constructor has already failed the running test: no test skips.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/process.h"

namespace sentrel::testing {

inline constexpr const char* TEST_USER_NAME = "sntuser";
inline constexpr const char* INSTALLED_SENTREL = "/usr/local/bin/sentrel";

enum class RunAs { testUser, root };

class InstalledSystem {
public:
    InstalledSystem();
    ~InstalledSystem();
    InstalledSystem(const InstalledSystem&) = delete;
    InstalledSystem& operator=(const InstalledSystem&) = delete;

    [[nodiscard]] bool ready() const { return problem_.empty(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }

    [[nodiscard]] const std::string& root() const { return tree_.path(); }
    [[nodiscard]] std::string usrLocal() const { return tree_ / "usr-local"; }
    // The directory of PATH that holds the machine's programs (the same path inside and outside).
    [[nodiscard]] std::string programs() const { return tree_ / "bin"; }
    // The same path inside and outside the namespace.
    [[nodiscard]] std::string home() const { return tree_ / "home"; }
    // The namespace's /etc, reached from outside (a path under /proc), for files a test replaces
    // with replaceEtcFile.
    [[nodiscard]] std::string etc() const;
    [[nodiscard]] uid_t uid() const { return uid_; }
    [[nodiscard]] gid_t gid() const { return gid_; }

    // Copies source byte for byte to /usr/local/<relative> (directories made root-owned 0755),
    // owned by root, with the given mode.
    void installFile(const std::string& source, const std::string& relative, mode_t mode = 0755);
    // Writes /usr/local/etc/sentrel/code-signing-anchors (root-owned, 0644), one key a line.
    void writeAnchors(const std::vector<std::string>& publicKeysHex);

    // The environment every program gets, plus extra entries.
    [[nodiscard]] std::vector<std::string> cleanEnvironment(RunAs who = RunAs::testUser,
                                                            const std::vector<std::string>& extra = {}) const;

    // Options that start argv inside the namespace as who, in the home (or "/" for root).
    [[nodiscard]] ChildOptions options(const std::vector<std::string>& argv, RunAs who = RunAs::testUser,
                                       const std::vector<std::string>& extraEnvironment = {}) const;
    ProcessResult run(const std::vector<std::string>& argv, RunAs who = RunAs::testUser,
                      const std::vector<std::string>& extraEnvironment = {}) const;

private:
    std::string build();
    std::string startNamespace();

    TempDir tree_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string passwd_;
    std::string group_;
    std::vector<std::string> hiddenDirectories_;
    pid_t holder_ = -1;
    int holderPipe_ = -1;
    std::string problem_;
};

// Runs body in a forked child (as runCaptured does) in a mount namespace of its own where the
// machine looks like a user's: the build's signed stand-in op at /usr/bin/op, /usr/local/bin/op
// and /opt/homebrew/bin/op, and the test anchor key in /usr/local/etc/sentrel/code-signing-anchors,
// so that an InstalledSystem made in body shows whether any of them reaches its programs.
// Overlays (their upper layers on a tmpfs of the child's) add the files; nothing on the machine
// changes. Needs root.
ProcessResult runOnAUsersMachine(const std::function<int()>& body);

}  // namespace sentrel::testing
