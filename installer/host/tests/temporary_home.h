// Gives a test a home directory of its own in the user database, where the installer looks it up:
// the test process moves once into a private mount namespace, and for as long as a
// HomeInUserDatabase lives a copy of /etc/passwd, with the effective user's home replaced, is
// bind-mounted over the original there. Children started meanwhile inherit the view; nothing on the
// machine changes. Needs root (CI runs as root).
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

// Each fixture that holds one undoes its mount when it ends, so that the next fixture of the same
// process mounts over the original file again (a mount over a copy that is gone fails).
class HomeInUserDatabase {
public:
    HomeInUserDatabase() = default;
    HomeInUserDatabase(const HomeInUserDatabase&) = delete;
    HomeInUserDatabase& operator=(const HomeInUserDatabase&) = delete;
    ~HomeInUserDatabase() {
        if (mounted_) ::umount2("/etc/passwd", MNT_DETACH);
    }

    // Returns an empty text on success, else what failed. `scratch` is a directory of the test's
    // own that outlives this object; the copy of the user database is written there.
    [[nodiscard]] std::string use(const std::filesystem::path& home, const std::filesystem::path& scratch) {
        auto failed = [](const std::string& what) {
            return what + ": " + std::strerror(errno) + " (the test needs root to make a mount namespace)";
        };
        if (mounted_) return "a home is already in the user database";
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
        // Once per process: a second namespace would only nest inside the first.
        static bool privateNamespace = false;
        if (!privateNamespace) {
            if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return failed("making / private");
            }
            privateNamespace = true;
        }
        if (::mount(database.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            return failed("bind-mounting the copy over /etc/passwd");
        }
        mounted_ = true;
        return {};
    }

private:
    bool mounted_ = false;
};

}  // namespace installer::testing
