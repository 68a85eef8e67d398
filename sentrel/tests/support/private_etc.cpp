/*
 * Gives a private mount namespace its own /etc and replaces files in it. overlayEtc must run once,
 * inside the namespace, before replaceEtcFile writes through the overlay's upper layer. withLine
 * builds the new contents of a user database.
 */
#include "sentrel/tests/support/private_etc.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel::testing {
namespace {

std::string withError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string overlayEtc(const std::string& layers) {
    // Mounted with nosuid and nodev, so files placed in the layers grant neither setuid nor device
    // access.
    if (mount("tmpfs", layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        return withError("cannot mount a tmpfs on " + layers);
    }
    const std::string upper = layers + "/upper";
    const std::string work = layers + "/work";
    // The merged directory takes its owner and mode from the upper one.
    struct stat etc {};
    if (stat("/etc", &etc) != 0 || mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0700) != 0 ||
        chown(upper.c_str(), etc.st_uid, etc.st_gid) != 0 || chmod(upper.c_str(), etc.st_mode & 07777) != 0) {
        return withError("cannot make the layers of the private /etc in " + layers);
    }
    // The lower layer is looked up before the mount covers /etc, so it is the machine's /etc.
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
        return withError("cannot mount an overlay over /etc");
    }
    return "";
}

std::string replaceEtcFile(const std::string& etc, const std::string& name, const std::string& contents,
                           mode_t mode) {
    const std::string path = etc + "/" + name;
    // The staged file sits in the same directory, so the rename stays within one file system and
    // readers see either the old file or the new one.
    const std::string staged = etc + "/." + name + ".private";
    // Removes a leftover from an earlier run first, because O_EXCL would refuse it; O_NOFOLLOW
    // refuses a link at that name.
    unlink(staged.c_str());
    int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return withError("cannot create " + staged);
    std::size_t written = 0;
    while (written < contents.size()) {
        ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write ends the loop, and the short count is then reported as a failure.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Owner and mode are set through the descriptor before the rename, so for example sudoers
    // appears already root-owned with mode 0440.
    const bool complete = written == contents.size() && fchown(fd, 0, 0) == 0 && fchmod(fd, mode) == 0;
    std::string problem = complete ? "" : withError("cannot write " + staged);
    close(fd);
    if (problem.empty() && rename(staged.c_str(), path.c_str()) != 0) {
        problem = withError("cannot rename " + staged + " over " + path);
    }
    // On failure the staged file goes and the old file stays as it was.
    if (!problem.empty()) unlink(staged.c_str());
    return problem;
}

// withLine("a\nb", "c") gives "a\nb\nc\n", and withLine("", "c") gives "c\n".
std::string withLine(std::string database, const std::string& line) {
    if (!database.empty() && database.back() != '\n') database.push_back('\n');
    return database + line + "\n";
}

}  // namespace sentrel::testing
