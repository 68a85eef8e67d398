// Gives a test process a home directory of its own in the user database, where the installer looks
// it up: a private mount namespace in which a copy of /etc/passwd, with the effective user's home
// replaced, is bind-mounted over the original. Children started afterwards inherit the view; nothing
// on the machine changes. Needs root (CI runs as root).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace installer::testing {

// Returns an empty text on success, else what failed. `scratch` is a directory of the test's own
// that outlives the test; the copy of the user database is written there.
inline std::string useHomeInUserDatabase(const std::filesystem::path& home,
                                         const std::filesystem::path& scratch) {
    auto failed = [](const std::string& what) {
        return what + ": " + std::strerror(errno) + " (the test needs root to make a mount namespace)";
    };
    std::ifstream in("/etc/passwd");
    if (!in) return "cannot read /etc/passwd";
    const std::string uid = std::to_string(::geteuid());
    std::ostringstream copy;
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
        // name:password:uid:gid:gecos:home:shell
        size_t fields[6];
        size_t position = 0;
        bool complete = true;
        for (size_t& field : fields) {
            position = line.find(':', position);
            if (position == std::string::npos) {
                complete = false;
                break;
            }
            field = position++;
        }
        if (!replaced && complete && line.substr(fields[1] + 1, fields[2] - fields[1] - 1) == uid) {
            line = line.substr(0, fields[4] + 1) + home.string() + line.substr(fields[5]);
            replaced = true;
        }
        copy << line << '\n';
    }
    if (!replaced) return "no entry for uid " + uid + " in /etc/passwd";
    const std::filesystem::path database = scratch / "passwd";
    {
        std::ofstream out(database, std::ios::trunc);
        out << copy.str();
        if (!out.flush()) return "cannot write " + database.string();
    }
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("making / private");
    }
    if (::mount(database.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        return failed("bind-mounting the copy over /etc/passwd");
    }
    return {};
}

}  // namespace installer::testing
