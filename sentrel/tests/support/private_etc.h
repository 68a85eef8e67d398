// A private /etc for a mount namespace of a test's own, in which the test replaces the user
// database, shadow or sudoers files without changing the machine.
//
// Why not a bind mount over each file: useradd, userdel, passwd and package installs write a new
// file and rename it over the old one, and the kernel then detaches every mount on the old file in
// other namespaces, so a test's private user would vanish while the host changes. Here the mount
// sits on the /etc directory itself (an overlay whose lower layer is the machine's /etc), which
// the host never renames: a file the test replaced stays the test's, every other file is the
// machine's as it is now. The overlay and its tmpfs go with the namespace.
//
// Mounts under the machine's /etc (a container's /etc/hosts, say) are not part of the lower layer:
// through the overlay those paths show the files beneath them.
#pragma once

#include <sys/types.h>

#include <string>

namespace sentrel::testing {

// Mounts the overlay over /etc in the calling process's mount namespace, which must already be
// private. layers is an empty directory of the test's tree; a tmpfs mounted on it holds the
// overlay's upper and work directories (an overlay's upper layer cannot lie on every file system).
// Returns "" on success, else what failed. Uses no test framework, so that a forked child may
// call it.
[[nodiscard]] std::string overlayEtc(const std::string& layers);

// Replaces <etc>/<name> with contents, owned by root with mode: a new file renamed over the old,
// so no reader sees it half written. etc is "/etc" inside the namespace, or a path that reaches
// the namespace's /etc from outside (/proc/<pid>/root/etc). Returns "" or what failed.
[[nodiscard]] std::string replaceEtcFile(const std::string& etc, const std::string& name,
                                         const std::string& contents, mode_t mode);

// database with line added as its last line.
[[nodiscard]] std::string withLine(std::string database, const std::string& line);

}  // namespace sentrel::testing
