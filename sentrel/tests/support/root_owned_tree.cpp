#include "sentrel/tests/support/root_owned_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sentrel::testing {

RootOwnedTree::RootOwnedTree()
    : configuration_(configurationUnder(root_.path(), root_.path() + "/home")) {
    if (geteuid() != 0) throw std::runtime_error(NEEDS_ROOT);
    for (const char* directory : {"/usr", "/usr/local", "/usr/local/etc", "/usr/local/etc/sentrel"}) {
        makeDirectory(at(directory), 0755);
        setOwner(at(directory), 0, 0);
    }
    setOwner(root(), 0, 0);
}

void RootOwnedTree::writePolicy(std::string_view contents, mode_t mode) const {
    writeFile(policyPath(), contents, mode);
    setOwner(policyPath(), 0, 0);
}

void installFile(const std::string& source, const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    std::string bytes = readFile(source);
    if (bytes.empty()) throw std::runtime_error("missing test fixture " + source + " (build everything first)");
    writeFile(path, bytes, mode);
    setOwner(path, uid, gid);
    setMode(path, mode);
}

void writeAnchorsFile(std::string_view contents) {
    writeFile(config.CODE_SIGNING_ANCHORS, contents, 0644);
    setOwner(config.CODE_SIGNING_ANCHORS, 0, 0);
}

std::string RootOwnedTree::at(std::string_view productionPath) const { return root() + std::string(productionPath); }

void RootOwnedTree::makeManagedDirectories() const {
    for (const char* directory : {"/usr/local/libexec", "/usr/local/libexec/sentrel"}) {
        makeDirectory(at(directory), 0755);
        setOwner(at(directory), 0, 0);
    }
}

ActOnOpen::ActOnOpen(const std::string& path, int nth, std::function<void()> action) {
    notifications_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (notifications_ < 0) {
        throw std::runtime_error(std::string("fanotify permission events are needed (run as root): ") +
                                 std::strerror(errno));
    }
    if (fanotify_mark(notifications_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        close(notifications_);
        throw std::runtime_error("fanotify_mark " + path + ": " + std::strerror(errno));
    }
    listener_ = std::thread([this, nth, action = std::move(action)] { listen(nth, action); });
}

ActOnOpen::~ActOnOpen() {
    char stop = 1;
    (void)!write(stop_[1], &stop, 1);
    listener_.join();
    close(stop_[0]);
    close(stop_[1]);
    // Closing the group lets any open still waiting on it go ahead.
    close(notifications_);
}

void ActOnOpen::listen(int nth, std::function<void()> action) {
    int opens = 0;
    for (;;) {
        pollfd waiting[2] = {{notifications_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waiting[1].revents != 0) return;
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t length = read(notifications_, buffer, sizeof buffer);
        if (length <= 0) continue;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
            if ((event->mask & FAN_OPEN_PERM) != 0) {
                if (++opens == nth) {
                    action();
                    acted_ = true;
                }
                fanotify_response response{event->fd, FAN_ALLOW};
                (void)!write(notifications_, &response, sizeof response);
            }
            if (event->fd >= 0) close(event->fd);
        }
    }
}

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "add this architecture's AUDIT_ARCH_ value"
#endif

// From now on, in this thread and its children, the system call numbered call fails with error.
bool refuseSystemCall(long call, int error) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

std::string runWithRefusedSystemCall(long call, int error, const std::function<std::string()>& body) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        close(result[0]);
        if (!refuseSystemCall(call, error)) _exit(120);
        std::string text;
        try {
            text = body();
        } catch (...) {
            _exit(122);
        }
        std::size_t written = 0;
        while (written < text.size()) {
            ssize_t count = write(result[1], text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) _exit(121);
            written += static_cast<std::size_t>(count);
        }
        _exit(0);
    }
    close(result[1]);
    std::string text;
    char buffer[256];
    for (;;) {
        ssize_t count = read(result[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    close(result[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child with a refused system call ended with status " << status
                      << (WIFEXITED(status) && WEXITSTATUS(status) == 120 ? " (seccomp filter refused)" : "");
    }
    return text;
}

}  // namespace

std::string runWhereAclsCannotBeCleared(const std::function<std::string()>& body) {
    return runWithRefusedSystemCall(SYS_fremovexattr, EIO, body);
}

std::string runWhereAclsCannotBeRead(const std::function<std::string()>& body) {
    return runWithRefusedSystemCall(SYS_fgetxattr, EIO, body);
}

std::string runWithoutOpenat2(const std::function<std::string()>& body) {
    return runWithRefusedSystemCall(SYS_openat2, ENOSYS, body);
}

std::vector<std::string> namesStartingWith(const std::string& directory, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace sentrel::testing
