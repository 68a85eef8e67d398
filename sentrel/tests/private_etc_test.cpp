// A test's private user database while the machine replaces its own files by rename, as useradd,
// userdel, passwd and package installs do. The machine here is a namespace of the test's own whose
// /etc is a directory of the test's tree, so the machine's real /etc is never touched; the test's
// private files live in a namespace nested in it, as an InstalledSystem's do.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/private_etc.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

constexpr const char* PRIVATE_USER = "sntetc";
const char* const REPLACED_FILES[] = {"passwd", "group", "shadow", "sudoers"};

struct PrivateFile {
    std::string name;
    std::string contents;
};

// How the nested namespace gets its private files; "" or what failed.
using Technique = std::string (*)(const std::string& scratch, const std::vector<PrivateFile>& files);

std::string bindMountOverEachFile(const std::string& scratch, const std::vector<PrivateFile>& files) {
    for (const PrivateFile& file : files) {
        const std::string copy = scratch + "/" + file.name;
        if (std::string problem = replaceEtcFile(scratch, file.name, file.contents, 0644); !problem.empty()) {
            return problem;
        }
        if (mount(copy.c_str(), ("/etc/" + file.name).c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "cannot bind-mount " + copy + ": " + std::strerror(errno);
        }
    }
    return "";
}

std::string privateEtc(const std::string& scratch, const std::vector<PrivateFile>& files) {
    const std::string layers = scratch + "/etc-layers";
    if (mkdir(layers.c_str(), 0755) != 0) return "cannot make " + layers + ": " + std::strerror(errno);
    if (std::string problem = overlayEtc(layers); !problem.empty()) return problem;
    for (const PrivateFile& file : files) {
        if (std::string problem = replaceEtcFile("/etc", file.name, file.contents, 0644); !problem.empty()) {
            return problem;
        }
    }
    return "";
}

struct HostChangeCase {
    const char* name;
    Technique technique;
    bool keepsPrivateFiles;
};

void PrintTo(const HostChangeCase& c, std::ostream* out) { *out << c.name; }

class HostReplacesItsFiles : public ::testing::TestWithParam<HostChangeCase> {};

bool privateNamespace() { return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; }

// The nested namespace's verdict: 0 when every private file and the private user are still
// there after the machine replaced its files, 1 when any is gone, 2 when it could not be set up.
int privateSide(Technique technique, const std::string& scratch, const std::vector<PrivateFile>& files,
                int ready, int replaced) {
    if (!privateNamespace()) {
        std::fprintf(stderr, "cannot make the nested namespace: %s\n", std::strerror(errno));
        return 2;
    }
    if (std::string problem = technique(scratch, files); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 2;
    }
    if (getpwnam(PRIVATE_USER) == nullptr) {
        std::fprintf(stderr, "the private user is unknown before the machine changed\n");
        return 2;
    }
    char byte = 0;
    if (write(ready, "r", 1) != 1 || read(replaced, &byte, 1) != 1) return 2;
    int verdict = 0;
    for (const PrivateFile& file : files) {
        std::string now;
        if (FILE* in = std::fopen(("/etc/" + file.name).c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) now.append(buffer, n);
            std::fclose(in);
        }
        if (now != file.contents) {
            std::fprintf(stderr, "/etc/%s is no longer the private one\n", file.name.c_str());
            verdict = 1;
        }
    }
    if (getpwnam(PRIVATE_USER) == nullptr || getgrnam(PRIVATE_USER) == nullptr) {
        std::fprintf(stderr, "the private user is no longer known\n");
        verdict = 1;
    }
    return verdict;
}

TEST_P(HostReplacesItsFiles, ThePrivateUserDatabaseStaysOnlyWhenMountedOverTheDirectory) {
    const HostChangeCase& c = GetParam();
    TempDir tree;
    const std::string machineEtc = tree / "machine-etc";
    const std::string scratch = tree / "private";
    makeDirectory(machineEtc, 0755);
    makeDirectory(scratch, 0755);
    for (const char* name : REPLACED_FILES) writeFile(machineEtc + "/" + name, readFile(std::string("/etc/") + name), 0644);
    writeFile(machineEtc + "/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n", 0644);
    const uid_t id = unusedId(4800);
    ASSERT_NE(id, 0u);
    const std::string user = PRIVATE_USER;
    const std::string ids = std::to_string(id);
    std::vector<PrivateFile> files = {
        {"passwd", withLine(readFile(machineEtc + "/passwd"), user + ":x:" + ids + ":" + ids + "::/nonexistent:/bin/sh")},
        {"group", withLine(readFile(machineEtc + "/group"), user + ":x:" + ids + ":")},
        {"shadow", withLine(readFile(machineEtc + "/shadow"), user + ":*:20000:0:99999:7:::")},
        {"sudoers", "root ALL=(ALL:ALL) ALL\n" + user + " ALL=(root) NOPASSWD: ALL\n"},
    };

    ProcessResult result = runCaptured([&]() -> int {
        if (!privateNamespace() || mount(machineEtc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "cannot give the machine's namespace its /etc: %s\n", std::strerror(errno));
            return 3;
        }
        int ready[2];
        int replaced[2];
        if (pipe(ready) != 0 || pipe(replaced) != 0) return 3;
        const pid_t nested = forkTiedChild();
        if (nested < 0) return 3;
        if (nested == 0) {
            close(ready[0]);
            close(replaced[1]);
            _exit(privateSide(c.technique, scratch, files, ready[1], replaced[0]));
        }
        close(ready[1]);
        close(replaced[0]);
        char byte = 0;
        if (read(ready[0], &byte, 1) == 1) {
            // What useradd does to each file: a new one, renamed over the old.
            for (const char* name : REPLACED_FILES) {
                const std::string contents = withLine(readFile(std::string("/etc/") + name), "sntother:x:4999:4999::/:/bin/sh");
                if (std::string problem = replaceEtcFile("/etc", name, contents, 0644); !problem.empty()) {
                    std::fprintf(stderr, "the machine could not replace its file: %s\n", problem.c_str());
                }
            }
            (void)!write(replaced[1], "g", 1);
        }
        close(replaced[1]);
        int status = 0;
        while (waitpid(nested, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    });
    EXPECT_EQ(result.exitCode, c.keepsPrivateFiles ? 0 : 1) << result.standardError;
}

// The first case is the fault (and shows the situation is the real one); the second is the mend.
INSTANTIATE_TEST_SUITE_P(
    PrivateUserDatabase, HostReplacesItsFiles,
    ::testing::Values(HostChangeCase{"BindMountOverEachFileIsLost", bindMountOverEachFile, false},
                      HostChangeCase{"OverlayOverEtcIsKept", privateEtc, true}),
    [](const ::testing::TestParamInfo<HostChangeCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace sentrel
