// Code identity of this process, of signed executables on disk and of the process at the other
// end of a connected Unix-domain socket, and the admission decision built on it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sentrel/platform/peer_process.h"
#include "sentrel/trust/config.h"

namespace sentrel {

class PeerIdentity {
public:
    PeerIdentity() = default;
    PeerIdentity(std::string executablePath, std::string cdhash, bool identityVerified)
        : executablePath_(std::move(executablePath)), cdhash_(std::move(cdhash)),
          identityVerified_(identityVerified) {}

    [[nodiscard]] const std::string& executablePath() const { return executablePath_; }
    [[nodiscard]] const std::string& cdhash() const { return cdhash_; }
    [[nodiscard]] bool identityVerified() const { return identityVerified_; }

    // "exe_path", "cdhash" and "identity_verified", merged into audit records by callers.
    [[nodiscard]] nlohmann::json auditFields() const;

private:
    std::string executablePath_;
    std::string cdhash_;
    bool identityVerified_ = false;
};

class PeerAdmission {
public:
    PeerAdmission(bool admitted, PeerIdentity identity, std::string reason)
        : admitted_(admitted), identity_(std::move(identity)), reason_(std::move(reason)) {}

    [[nodiscard]] bool admitted() const { return admitted_; }
    [[nodiscard]] const PeerIdentity& identity() const { return identity_; }
    [[nodiscard]] const std::string& reason() const { return reason_; }

private:
    bool admitted_;
    PeerIdentity identity_;
    std::string reason_;
};

// This running program's code-directory hash; absent when it carries no valid signature.
[[nodiscard]] std::optional<Bytes> selfCdhash();

// Sets processCdhash and processCodeLength from one validation of this program's image (both
// absent when it carries no valid signature). The entry point calls it once at start.
void recordProcessCodeIdentity();

// The hash of the executable at path, only when its signature is valid under strict validation.
[[nodiscard]] std::optional<Bytes> staticCdhash(const std::string& path);

// Two lower-case hexadecimal digits per byte, no separator.
[[nodiscard]] std::string cdhashHex(const Bytes& hash);

// Admits the peer of a connected Unix-domain socket only when it runs as this effective user,
// in this process's user and mount namespaces, and runs code whose hash equals processCdhash.
// Never reads, writes or closes the socket. The checks that cost nothing come first; a peer
// whose signature claims another code length than processCodeLength runs another program and
// is refused as one ("peer_cdhash_mismatch", with no hash, since none was taken) before its code
// is read, so no peer can make admission hash more than this program's own code (without a
// processCodeLength, as in a program that is not validly signed, no length is compared).
[[nodiscard]] PeerAdmission resolvePeerIdentity(int socketFD);

// The same decision over a given process layer (the kernel's, or a test's stand-in).
[[nodiscard]] PeerAdmission resolvePeerIdentity(int socketFD, platform::PeerProcessLayer& layer);

}  // namespace sentrel
