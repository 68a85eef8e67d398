/*
 * Sets up an installed-looking system for end-to-end tests and a way to run programs inside it.
 * build() lays out a temporary /usr/local with the signed sentrel, makes up an unused test user
 * with a home, and prepares passwd and group texts that include it. startNamespace() then forks a
 * holder that makes a private mount namespace, binds the tree over /usr/local, replaces /etc's
 * user files and hides other op directories. The holder stays blocked on a pipe, and each child
 * started through options() joins its namespace by setns and becomes the test user when asked.
 * runOnAUsersMachine instead lays writable overlays over /usr/bin, /usr/local and /opt and puts a
 * signed op in each.
 */
#include "sentrel/tests/support/installed_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sentrel/platform/code_signature.h"
#include "sentrel/tests/support/private_etc.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/tied_children.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel::testing {
namespace {

// The search for an unused test id starts here; unusedId returns the first number from it free as
// both a user and a group.
constexpr uid_t FIRST_TEST_UID = 4343;

std::string withError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Links each program of /usr/bin into directory, leaving out the op a user's machine may have
// there, which op discovery would find on PATH.
std::string linkMachinePrograms(const std::string& directory) {
    // Only names are linked, not copies, so the programs behave as on the host while op is left
    // out.
    DIR* programs = opendir("/usr/bin");
    if (programs == nullptr) return withError("cannot list /usr/bin");
    std::string problem;
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart afterwards.
    errno = 0;
    while (const dirent* entry = readdir(programs)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "op") continue;
        if (symlink(("/usr/bin/" + name).c_str(), (directory + "/" + name).c_str()) != 0) {
            problem = withError("cannot link /usr/bin/" + name + " into " + directory);
            // Stops at the first link that fails, for example one already present, and reports
            // only that one.
            break;
        }
        errno = 0;
    }
    if (problem.empty() && errno != 0) problem = withError("cannot list /usr/bin");
    closedir(programs);
    return problem;
}

// The existing directories outside /usr/local where op discovery looks before PATH.
std::vector<std::string> fixedOpDirectoriesOutsideUsrLocal() {
    std::vector<std::string> directories;
    for (const std::string& candidate : fixedConfiguration("").OP_SOURCE_CANDIDATES) {
        const std::string directory = std::filesystem::path(candidate).parent_path().string();
        // Directories below /usr/local are skipped, since the temporary tree already replaces all
        // of /usr/local in the namespace.
        if (directory == "/usr/local" || directory.rfind("/usr/local/", 0) == 0) continue;
        struct stat status {};
        // Only existing directories are kept, because each is later a mount target for the empty
        // directory.
        if (stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) directories.push_back(directory);
    }
    return directories;
}

}  // namespace

InstalledSystem::InstalledSystem() {
    // The namespace is made only when build succeeded; either failure is recorded in problem_ and
    // reported once, without throwing.
    problem_ = build();
    if (problem_.empty()) problem_ = startNamespace();
    if (!problem_.empty()) ADD_FAILURE() << "cannot set up the installed system: " << problem_;
}

InstalledSystem::~InstalledSystem() {
    // Closing the write end first lets the holder's blocking read see end of file and exit;
    // waiting before that would block forever.
    if (holderPipe_ >= 0) close(holderPipe_);
    if (holder_ > 0) {
        int status = 0;
        // Retries only when interrupted; any other error leaves the holder unreaped.
        while (waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string InstalledSystem::build() {
    if (geteuid() != 0) return "the installed-system runner needs root (CI runs as root)";
    uid_ = unusedId(FIRST_TEST_UID);
    // The same number is used as gid because unusedId checked it against both the user and group
    // databases.
    gid_ = uid_;
    if (uid_ == 0) return "no unused uid for the test user";

    for (const char* directory : {"usr-local", "usr-local/bin", "usr-local/etc", "usr-local/libexec"}) {
        makeDirectory(tree_ / directory, 0755);
    }
    // The home is mode 0700 and owned by the test user, so only that user, or root, can enter it.
    makeDirectory(home(), 0700);
    setOwner(home(), uid_, gid_);
    makeDirectory(programs(), 0755);
    if (std::string problem = linkMachinePrograms(programs()); !problem.empty()) return problem;
    makeDirectory(tree_ / "empty", 0755);
    hiddenDirectories_ = fixedOpDirectoriesOutsideUsrLocal();

    const std::string built = readFile(SIGNED_SENTREL);
    std::optional<platform::CodeSignature> builtSignature = platform::validatedStaticSignature(SIGNED_SENTREL);
    if (!builtSignature) return "the build's " + SIGNED_SENTREL + " carries no valid signature";
    const std::string installed = usrLocal() + "/bin/sentrel";
    // The installed copy is read back and compared both byte for byte and by code directory hash
    // with the build's, so a test never runs a program that differs from what was built.
    installFile(SIGNED_SENTREL, "bin/sentrel", 0755);
    if (readFile(installed) != built) return "the installed sentrel differs from the build's";
    std::optional<platform::CodeSignature> installedSignature = platform::validatedStaticSignature(installed);
    if (!installedSignature) return "the installed sentrel carries no valid signature";
    if (installedSignature->codeDirectoryHash != builtSignature->codeDirectoryHash) {
        return "the installed sentrel's hash differs from the build's";
    }

    const std::string entry = std::string(TEST_USER_NAME) + ":x:" + std::to_string(uid_) + ":" +
                              std::to_string(gid_) + ":sentrel test user:" + home() + ":/bin/sh";
    // Texts written over /etc/passwd and /etc/group inside the namespace, so the test user
    // resolves there and the host's files stay untouched.
    passwd_ = withLine(readFile("/etc/passwd"), entry);
    group_ = withLine(readFile("/etc/group"), std::string(TEST_USER_NAME) + ":x:" + std::to_string(gid_) + ":");
    makeDirectory(tree_ / "etc-layers", 0755);
    return "";
}

// The holder makes the namespace and keeps it alive until the object goes (its pipe closes).
std::string InstalledSystem::startNamespace() {
    int ready[2];
    int hold[2];
    // ready carries the holder's outcome text to this process and hold keeps the holder alive;
    // O_CLOEXEC keeps both out of programs the holder might start.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return withError("pipe");
    const std::string usrLocalTree = usrLocal();
    const std::string etcLayers = tree_ / "etc-layers";
    const std::string empty = tree_ / "empty";
    const std::vector<std::string> hidden = hiddenDirectories_;
    holder_ = forkTiedChild();
    if (holder_ < 0) return withError("fork");
    // Each step runs only if the ones before it succeeded; the first error becomes the outcome
    // sent back.
    if (holder_ == 0) {
        close(ready[0]);
        close(hold[1]);
        std::string outcome = "ok";
        if (unshare(CLONE_NEWNS) != 0) {
            outcome = withError("cannot make a private mount namespace (unshare CLONE_NEWNS)");
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            outcome = withError("cannot make the mounts private");
        } else if (mount(usrLocalTree.c_str(), "/usr/local", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            outcome = withError("cannot mount the temporary tree over /usr/local");
        } else if (std::string problem = overlayEtc(etcLayers); !problem.empty()) {
            outcome = problem;
        } else if (problem = replaceEtcFile("/etc", "passwd", passwd_, 0644); !problem.empty()) {
            outcome = problem;
        } else if (problem = replaceEtcFile("/etc", "group", group_, 0644); !problem.empty()) {
            outcome = problem;
        }
        for (const std::string& directory : hidden) {
            // An empty directory is bound over each hidden directory, so op discovery finds
            // nothing there.
            if (outcome == "ok" && mount(empty.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                outcome = withError("cannot mount an empty directory over " + directory);
            }
        }
        (void)writeAll(outcome, ready[1]);
        close(ready[1]);
        char byte = 0;
        // The holder waits here, whether setup succeeded or not, until every write end of hold is
        // closed, which the destructor does.
        for (;;) {
            ssize_t got = read(hold[0], &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
        }
        _exit(0);
    }
    // The parent closes its copy of ready's write end, so the read loop ends when the holder
    // closes its own.
    close(ready[1]);
    close(hold[0]);
    holderPipe_ = hold[1];
    std::string outcome;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(ready[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        outcome.append(buffer, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    // Any text other than "ok" is an error; an empty one means the holder closed the pipe without
    // writing anything.
    if (outcome == "ok") return "";
    return outcome.empty() ? std::string("the namespace holder died") : outcome;
}

// /proc/<pid>/root resolves paths through the holder's root and mount namespace, so this shows the
// namespace's /etc with its replaced files.
std::string InstalledSystem::etc() const { return "/proc/" + std::to_string(holder_) + "/root/etc"; }

void InstalledSystem::installFile(const std::string& source, const std::string& relative, mode_t mode) {
    std::string path = usrLocal();
    std::size_t at = 0;
    // Makes each parent directory in turn: "libexec/sentrel/x" makes usr-local/libexec and then
    // usr-local/libexec/sentrel.
    while ((at = relative.find('/', at)) != std::string::npos) {
        makeDirectory(usrLocal() + "/" + relative.substr(0, at), 0755);
        ++at;
    }
    path += "/" + relative;
    // A new file, not the old one rewritten: a copy that is running cannot be opened for writing.
    unlink(path.c_str());
    testing::installFile(source, path, mode);
}

void InstalledSystem::writeAnchors(const std::vector<std::string>& publicKeysHex) {
    makeDirectory(usrLocal() + "/etc/sentrel", 0755);
    std::string text;
    // One hex key per line, each ending in a newline.
    for (const std::string& key : publicKeysHex) text += key + "\n";
    writeFile(usrLocal() + "/etc/sentrel/code-signing-anchors", text, 0644);
}

std::vector<std::string> InstalledSystem::cleanEnvironment(RunAs who, const std::vector<std::string>& extra) const {
    const bool asRoot = who == RunAs::root;
    // PATH puts the temporary /usr/local/bin first and then the linked host programs, which leave
    // out op.
    std::vector<std::string> environment = {
        "PATH=/usr/local/bin:" + programs(),
        "HOME=" + (asRoot ? std::string("/root") : home()),
        std::string("USER=") + (asRoot ? "root" : TEST_USER_NAME),
        std::string("LOGNAME=") + (asRoot ? "root" : TEST_USER_NAME),
        "LANG=C.UTF-8",
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

ChildOptions InstalledSystem::options(const std::vector<std::string>& argv, RunAs who,
                                      const std::vector<std::string>& extraEnvironment) const {
    // Everything prepare uses is computed here and captured by value, because prepare runs later
    // in the started child.
    const std::string namespacePath = "/proc/" + std::to_string(holder_) + "/ns/mnt";
    const bool asRoot = who == RunAs::root;
    const std::string directory = asRoot ? std::string("/") : home();
    const bool usable = ready();
    auto becomeTestUser = becomeUser(uid_, gid_);
    auto prepare = [=]() -> std::string {
        if (!usable) return "the installed system was not set up";
        int fd = open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return withError("cannot open " + namespacePath);
        // Joining a mount namespace needs privileges the test user lacks, so this happens before
        // the switch of user below.
        int joined = setns(fd, CLONE_NEWNS);
        close(fd);
        if (joined != 0) return withError("cannot join the private mount namespace");
        if (!asRoot) {
            if (std::string problem = becomeTestUser(); !problem.empty()) return problem;
        }
        // chdir comes after setns so that the directory resolves inside the namespace.
        if (chdir(directory.c_str()) != 0) return withError("cannot enter " + directory);
        return "";
    };
    return ChildOptions{argv, cleanEnvironment(who, extraEnvironment), "", prepare};
}

ProcessResult InstalledSystem::run(const std::vector<std::string>& argv, RunAs who,
                                   const std::vector<std::string>& extraEnvironment) const {
    return runChild(options(argv, who, extraEnvironment));
}

ProcessResult runOnAUsersMachine(const std::function<int()>& body) {
    TempDir scratch;
    const std::string layers = scratch / "layers";
    makeDirectory(layers, 0755);
    const std::string signedOp = fixturePath("op/signed");
    return runCaptured([&]() -> int {
        // These mounts stay in a private namespace, so the host's /usr/bin, /usr/local and /opt
        // are not changed.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "%s\n", withError("cannot make a private mount namespace").c_str());
            return 90;
        }
        // The overlay upper and work directories live on this tmpfs, so everything written through
        // the overlays goes away with the namespace.
        if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            std::fprintf(stderr, "%s\n", withError("cannot mount a tmpfs on " + layers).c_str());
            return 91;
        }
        int layer = 0;
        for (const char* directory : {"/usr/bin", "/usr/local", "/opt"}) {
            // The merged directory takes its owner and mode from the upper one.
            struct stat status {};
            const std::string upper = layers + "/upper" + std::to_string(layer);
            // layer advances after use here, so /usr/bin gets upper0 and work0, /usr/local upper1
            // and work1, /opt upper2 and work2.
            const std::string work = layers + "/work" + std::to_string(layer++);
            if (stat(directory, &status) != 0 || mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0700) != 0 ||
                chown(upper.c_str(), status.st_uid, status.st_gid) != 0 ||
                chmod(upper.c_str(), status.st_mode & 07777) != 0) {
                std::fprintf(stderr, "%s\n", withError(std::string("cannot make the layers for ") + directory).c_str());
                // Exit codes 90 to 93 tell which setup step failed, with the reason on stderr.
                return 92;
            }
            const std::string options = "lowerdir=" + std::string(directory) + ",upperdir=" + upper + ",workdir=" + work;
            if (mount("overlay", directory, "overlay", 0, options.c_str()) != 0) {
                std::fprintf(stderr, "%s\n", withError(std::string("cannot mount an overlay on ") + directory).c_str());
                return 93;
            }
        }
        for (const char* directory : {"/usr/local/bin", "/usr/local/etc", "/usr/local/etc/sentrel", "/opt/homebrew",
                                      "/opt/homebrew/bin"}) {
            makeDirectory(directory, 0755);
        }
        // The signed op goes into all three places op discovery may look, so a test can see which
        // one is chosen.
        for (const char* op : {"/usr/bin/op", "/usr/local/bin/op", "/opt/homebrew/bin/op"}) installFile(signedOp, op);
        writeFile("/usr/local/etc/sentrel/code-signing-anchors", testAnchorPublicKeyHex() + "\n", 0644);
        return body();
    });
}

}  // namespace sentrel::testing
