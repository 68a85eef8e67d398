/*
 * Makes a forked child whose kernel refuses it new user namespaces. It does this by moving the
 * child into a user namespace of its own, with its effective uid and gid mapped to themselves, and
 * setting that namespace's max_user_namespaces to zero. runAsSubreaper does that refusal when
 * asked, makes the child a subreaper, and then runs the test body.
 */
#include "sentrel/tests/support/namespace_refusal.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sentrel/platform/process_tree.h"

namespace sentrel::testing {
namespace {

// A short write counts as failure; errno is saved before close can overwrite it.
std::string writeProcFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) return "cannot write " + path + ": " + std::strerror(error);
    return "";
}

}  // namespace

std::string refuseNewUserNamespaces() {
    const std::string user = std::to_string(::geteuid());
    const std::string group = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER) != 0) return std::string("cannot make a user namespace: ") + std::strerror(errno);
    // The order matters: the kernel accepts "deny" in setgroups only while gid_map is still
    // unwritten.
    const std::pair<std::string, std::string> writes[] = {
        {"/proc/self/uid_map", user + " " + user + " 1"},
        {"/proc/self/setgroups", "deny"},
        {"/proc/self/gid_map", group + " " + group + " 1"},
        {"/proc/sys/user/max_user_namespaces", "0"},
    };
    for (const auto& [path, text] : writes) {
        if (std::string problem = writeProcFile(path, text); !problem.empty()) return problem;
    }
    return "";
}

ProcessResult runAsSubreaper(UserNamespaces namespaces, const std::function<int()>& body) {
    // Everything happens inside the forked child, so the test process keeps its own namespaces. A
    // setup failure shows as exit status 90, with the reason on captured standard output.
    return runCaptured([&]() -> int {
        if (namespaces == UserNamespaces::refused) {
            if (std::string problem = refuseNewUserNamespaces(); !problem.empty()) {
                std::printf("%s\n", problem.c_str());
                return 90;
            }
        }
        if (!platform::becomeChildSubreaper()) {
            std::printf("cannot become a child subreaper\n");
            return 90;
        }
        return body();
    });
}

}  // namespace sentrel::testing
