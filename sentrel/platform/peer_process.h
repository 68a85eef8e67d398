// The process at the other end of a connected Unix-domain socket, as the kernel reports it: its
// credentials, a handle that names exactly that process, its executable and whether its running
// code still means what its signature says. One operation per step of peer admission, behind an
// interface, so that tests can drive the steps no real process reaches.
//
// What this can promise on Linux: the credentials and the process handle are those of the peer
// when it connected (or listened), and they survive execve. A same-user process can therefore
// connect and then exec a signed program, and a same-user tracer can alter a process between
// checks; the boundary that holds is the user. A peer outside this process's user or mount
// namespace is refused, but a same-user process can still make the kernel's link to its image
// name the signed file from a child that shares its memory and enters a namespace of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/platform/code_signature.h"
#include "sentrel/platform/unique_fd.h"

namespace sentrel::platform {

struct PeerCredentials {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int32_t pid = 0;
};

// A handle on one process that stays valid if its pid is reused: the process descriptor, and
// once located, its pid and its /proc directory.
struct PeerProcess {
    UniqueFd processFd;
    std::int32_t pid = 0;
    UniqueFd procDirectory;
};

// The image a process runs, opened through the kernel's own link to it (never by its path),
// and the signature read from that descriptor once validated.
struct RunningCode {
    UniqueFd image;
    std::optional<CodeSignature> signature;
};

class PeerProcessLayer {
public:
    virtual ~PeerProcessLayer() = default;

    // The peer's credentials; absent when the kernel gives no full record.
    [[nodiscard]] virtual std::optional<PeerCredentials> credentials(int socketFD) = 0;
    // A handle on the peer process; absent when the kernel cannot give one (before Linux 6.5).
    [[nodiscard]] virtual std::optional<PeerProcess> process(int socketFD) = 0;
    // The peer's executable path, decoded as UTF-8 with replacement: for audit records only.
    [[nodiscard]] virtual std::optional<std::string> executablePath(PeerProcess& peer) = 0;
    // The image the peer runs; absent when it cannot be opened while the peer is alive.
    [[nodiscard]] virtual std::optional<RunningCode> runningCode(PeerProcess& peer) = 0;
    // The peer's code is dynamically valid when these three hold, taken in this order so that
    // everything that costs nothing comes before the image's code is read:
    //
    // True when the peer is not traced, its start environment holds no loader-injection
    // variable, it lives in this process's own user and mount namespaces, and it is still alive
    // after all of that. Reads a few small /proc files, never the image.
    [[nodiscard]] virtual bool runtimeUnaltered(PeerProcess& peer) = 0;
    // The code length the image's signature trailer claims, read from the trailer alone; absent
    // when the image carries no well-formed trailer.
    [[nodiscard]] virtual std::optional<std::uint64_t> claimedCodeLength(const RunningCode& code) = 0;
    // True when the image still claims codeLength, its signature is valid (which hashes exactly
    // codeLength bytes) and the peer is still alive afterwards.
    [[nodiscard]] virtual bool signatureValid(PeerProcess& peer, RunningCode& code, std::uint64_t codeLength) = 0;
    // The code-directory hash of the running code.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> codeHash(const RunningCode& code) = 0;
};

// The kernel-backed layer.
[[nodiscard]] PeerProcessLayer& kernelPeerProcessLayer();

// The signature of the image this process runs, read through the kernel's link to it.
[[nodiscard]] std::optional<CodeSignature> ownImageSignature();

// Whether the running kernel can name a socket peer's process (SO_PEERPIDFD, Linux 6.5 or
// later), without which the broker refuses every peer. Found out on a connected pair of this
// process's own sockets, so no peer is needed.
enum class SocketPeerNaming {
    available,
    missing,       // the kernel knows no such socket option
    undetermined,  // the probe itself failed (no descriptor left, ...): nothing is known
};
[[nodiscard]] SocketPeerNaming socketPeerNaming();

// File-name bytes as valid UTF-8: every ill-formed sequence becomes U+FFFD.
[[nodiscard]] std::string utf8WithReplacement(const std::string& bytes);

// Loader variables that make a process run code its signature does not cover.
[[nodiscard]] bool environmentInjectsCode(const std::string& environBlock);

}  // namespace sentrel::platform
