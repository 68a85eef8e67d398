// Gives a test a home directory of its own in the user database, where the installer looks it up:
// the test process moves once into a private mount namespace, and for as long as a
// HomeInUserDatabase lives an overlay stands over /etc there whose passwd is the machine's with the
// effective user's home replaced. Children started meanwhile inherit the view; nothing on the
// machine changes. Needs root (CI runs as root).
//
// The mount sits on the /etc directory, not on /etc/passwd: useradd, userdel, passwd and package
// installs replace the file by renaming a new one over it, and the kernel then detaches every mount
// on the old file in other namespaces, which would hand the test the machine's database mid-run.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace installer::testing {

// Each fixture that holds one undoes its mounts when it ends, so that the next fixture of the same
// process starts from the machine's /etc again, and the tmpfs in its scratch directory is gone
// before the tree that holds it is removed.
class HomeInUserDatabase {
public:
    HomeInUserDatabase() = default;
    HomeInUserDatabase(const HomeInUserDatabase&) = delete;
    HomeInUserDatabase& operator=(const HomeInUserDatabase&) = delete;
    ~HomeInUserDatabase() {
        if (mounted_) ::umount2("/etc", MNT_DETACH);
        if (!layers_.empty()) ::umount2(layers_.c_str(), MNT_DETACH);
    }

    // Returns an empty text on success, else what failed. `scratch` is a directory of the test's
    // own that outlives this object; the overlay's layers lie on a tmpfs mounted there (an overlay's
    // upper layer cannot lie on every file system).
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
        // Once per process: a second namespace would only nest inside the first.
        static bool privateNamespace = false;
        if (!privateNamespace) {
            if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return failed("making / private");
            }
            privateNamespace = true;
        }
        const std::filesystem::path layers = scratch / "etc-layers";
        std::error_code made;
        std::filesystem::create_directory(layers, made);
        if (made) return "cannot make " + layers.string() + ": " + made.message();
        if (::mount("tmpfs", layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            return failed("mounting a tmpfs on " + layers.string());
        }
        layers_ = layers.string();
        const std::string upper = layers_ + "/upper";
        const std::string work = layers_ + "/work";
        // The merged /etc takes its owner and mode from the upper directory.
        struct stat etc {};
        if (::stat("/etc", &etc) != 0 || ::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0 ||
            ::chown(upper.c_str(), etc.st_uid, etc.st_gid) != 0 || ::chmod(upper.c_str(), etc.st_mode & 07777) != 0) {
            return failed("making the overlay's layers in " + layers_);
        }
        const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
            return failed("mounting an overlay over /etc");
        }
        mounted_ = true;
        {
            std::ofstream out("/etc/.passwd.private", std::ios::trunc);
            out << copy.str();
            if (!out.flush()) return "cannot write the private /etc/passwd";
        }
        if (::chmod("/etc/.passwd.private", 0644) != 0 || ::rename("/etc/.passwd.private", "/etc/passwd") != 0) {
            return failed("placing the private /etc/passwd");
        }
        return {};
    }

private:
    bool mounted_ = false;
    std::string layers_;
};

}  // namespace installer::testing
