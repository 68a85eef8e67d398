#include "sentrel/platform/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "sentrel/platform/unicode.h"

namespace sentrel::platform {
namespace {

// The image this process runs, read once through the kernel's link to it: the program a
// process runs does not change while it runs.
const std::optional<std::pair<CodeSignature, KnownCode>>& ownImage() {
    static const std::optional<std::pair<CodeSignature, KnownCode>> image = validatedCodeOf("/proc/self/exe");
    return image;
}

// Debian 12's headers predate the option; the number is the kernel's ABI.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

constexpr std::size_t MAX_PROC_FILE_BYTES = 1 << 20;

// Reads a small /proc file whole; absent on any failure or when it is implausibly large.
std::optional<std::string> readProcFile(int directory, const char* name) {
    UniqueFd fd(openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string contents;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > MAX_PROC_FILE_BYTES) return std::nullopt;
    }
}

// The value of one "Name:\tvalue" line of a /proc status-style file.
std::optional<std::string_view> fieldOf(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
            return value;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<long long> integerOf(std::string_view text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A process descriptor becomes readable once its process has exited.
bool stillAlive(const PeerProcess& peer) {
    pollfd entry{peer.processFd.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

// Finds the pid the process descriptor names and opens its /proc directory; the directory only
// counts once the descriptor shows the process alive afterwards, so it cannot be a reused pid's.
bool locate(PeerProcess& peer) {
    if (peer.procDirectory) return stillAlive(peer);
    if (!peer.processFd) return false;
    UniqueFd self(open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self) return false;
    std::optional<std::string> info = readProcFile(self.get(), std::to_string(peer.processFd.get()).c_str());
    if (!info) return false;
    std::optional<std::string_view> pidText = fieldOf(*info, "Pid");
    if (!pidText) return false;
    std::optional<long long> pid = integerOf(*pidText);
    if (!pid || *pid <= 0 || *pid > INT32_MAX) return false;
    UniqueFd directory(open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || !stillAlive(peer)) return false;
    peer.pid = static_cast<std::int32_t>(*pid);
    peer.procDirectory = std::move(directory);
    return true;
}

// The identity of a namespace: its nsfs inode.
std::optional<std::pair<dev_t, ino_t>> namespaceOf(int directory, const char* name) {
    UniqueFd fd(openat(directory, name, O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0) return std::nullopt;
    return std::pair(status.st_dev, status.st_ino);
}

// A process in a user namespace of its own may point its executable link at a file it never ran,
// and one in a mount namespace of its own may run the signed program under a loader
// configuration of its choosing; neither is the code its image claims. The namespaces are those
// of the process the descriptor names only if it is still alive once they have been read.
bool sharesOwnNamespaces(const PeerProcess& peer) {
    UniqueFd self(open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self) return false;
    for (const char* name : {"ns/user", "ns/mnt"}) {
        std::optional<std::pair<dev_t, ino_t>> theirs = namespaceOf(peer.procDirectory.get(), name);
        if (!theirs || theirs != namespaceOf(self.get(), name)) return false;
    }
    return stillAlive(peer);
}

class KernelPeerProcessLayer final : public PeerProcessLayer {
public:
    std::optional<PeerCredentials> credentials(int socketFD) override {
        ucred record{};
        socklen_t length = sizeof record;
        if (getsockopt(socketFD, SOL_SOCKET, SO_PEERCRED, &record, &length) != 0 || length != sizeof record) {
            return std::nullopt;
        }
        return PeerCredentials{record.uid, record.gid, record.pid};
    }

    std::optional<PeerProcess> process(int socketFD) override {
        int pidfd = -1;
        socklen_t length = sizeof pidfd;
        if (getsockopt(socketFD, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) return std::nullopt;
        PeerProcess peer;
        peer.processFd.reset(pidfd);
        if (length != sizeof pidfd || pidfd < 0) return std::nullopt;
        return peer;
    }

    std::optional<std::string> executablePath(PeerProcess& peer) override {
        if (!locate(peer)) return std::nullopt;
        std::string buffer(4096, '\0');
        ssize_t n = readlinkat(peer.procDirectory.get(), "exe", buffer.data(), buffer.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() || !stillAlive(peer)) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return utf8WithReplacement(buffer);
    }

    std::optional<RunningCode> runningCode(PeerProcess& peer) override {
        if (!locate(peer)) return std::nullopt;
        RunningCode code;
        code.image.reset(openat(peer.procDirectory.get(), "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!code.image || !stillAlive(peer)) return std::nullopt;
        return code;
    }

    bool runtimeUnaltered(PeerProcess& peer) override {
        if (!peer.procDirectory) return false;
        std::optional<std::string> status = readProcFile(peer.procDirectory.get(), "status");
        if (!status) return false;
        std::optional<std::string_view> tracer = fieldOf(*status, "TracerPid");
        if (!tracer || integerOf(*tracer) != 0) return false;
        std::optional<std::string> environment = readProcFile(peer.procDirectory.get(), "environ");
        if (!environment || environmentInjectsCode(*environment)) return false;
        return sharesOwnNamespaces(peer);
    }

    std::optional<std::uint64_t> claimedCodeLength(const RunningCode& code) override {
        if (!code.image) return std::nullopt;
        return platform::claimedCodeLength(code.image.get());
    }

    bool signatureValid(PeerProcess& peer, RunningCode& code, std::uint64_t codeLength) override {
        if (!peer.procDirectory || !code.image) return false;
        // The length is required again here: the file behind the image may have changed since
        // it was claimed, and hashing must stay bounded by the length that was judged.
        //
        // A peer is admitted only when it runs this very code, so its image is compared with
        // this process's own rather than hashed: the same verdict and hash, without hashing the
        // peer's whole image on every connection.
        const std::optional<std::pair<CodeSignature, KnownCode>>& own = ownImage();
        code.signature = validatedDescriptorSignature(code.image.get(), codeLength, own ? &own->second : nullptr);
        return code.signature.has_value() && stillAlive(peer);
    }

    std::optional<std::vector<std::uint8_t>> codeHash(const RunningCode& code) override {
        if (!code.signature) return std::nullopt;
        return code.signature->codeDirectoryHash;
    }
};

}  // namespace

PeerProcessLayer& kernelPeerProcessLayer() {
    static KernelPeerProcessLayer layer;
    return layer;
}

std::optional<CodeSignature> ownImageSignature() {
    const std::optional<std::pair<CodeSignature, KnownCode>>& own = ownImage();
    if (!own) return std::nullopt;
    return own->first;
}

SocketPeerNaming socketPeerNaming() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return SocketPeerNaming::undetermined;
    UniqueFd first(pair[0]);
    UniqueFd second(pair[1]);
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (getsockopt(first.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        // What a kernel answers for a socket option it does not know.
        return errno == ENOPROTOOPT ? SocketPeerNaming::missing : SocketPeerNaming::undetermined;
    }
    UniqueFd owned(pidfd);
    return length == sizeof pidfd && pidfd >= 0 ? SocketPeerNaming::available : SocketPeerNaming::undetermined;
}

std::string utf8WithReplacement(const std::string& bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) return std::string();
    std::string text(bytes.size() * 3, '\0');
    const std::optional<std::size_t> length = utf8WithReplacementInto(bytes, text.data(), text.size());
    if (!length) return std::string();
    text.resize(*length);
    return text;
}

bool environmentInjectsCode(const std::string& environBlock) {
    static constexpr std::string_view INJECTING[] = {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};
    std::string_view rest(environBlock);
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        std::string_view name = entry.substr(0, entry.find('='));
        for (std::string_view injecting : INJECTING) {
            if (name == injecting) return true;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace sentrel::platform
