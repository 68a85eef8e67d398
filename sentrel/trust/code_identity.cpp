/*
 * Turns code signatures into hashes and decides whether a socket peer is admitted.
 * recordProcessCodeIdentity fills config.processCdhash and config.processCodeLength, and
 * resolvePeerIdentity compares each peer against them, so it must run first: until then no code
 * length is compared, and any peer that passes the earlier checks is refused for lacking a self
 * hash. Each refusal carries only what had been learnt by then, such as a path and perhaps a hash,
 * and is marked unverified.
 */
#include "sentrel/trust/code_identity.h"

#include <unistd.h>

#include "sentrel/platform/code_signature.h"

namespace sentrel {
namespace {

// The refusal reasons, in the order of the checks that produce them.
constexpr const char* PEER_CREDENTIALS_INVALID = "peer_credentials_invalid";
constexpr const char* PEER_AUDIT_TOKEN_UNAVAILABLE = "peer_audit_token_unavailable";
constexpr const char* PEER_PATH_UNAVAILABLE = "peer_path_unavailable";
constexpr const char* PEER_CODE_UNAVAILABLE = "peer_code_unavailable";
constexpr const char* PEER_CODE_INVALID = "peer_code_invalid";
constexpr const char* PEER_CDHASH_UNAVAILABLE = "peer_cdhash_unavailable";
constexpr const char* SELF_CDHASH_UNAVAILABLE = "self_cdhash_unavailable";
constexpr const char* PEER_CDHASH_MISMATCH = "peer_cdhash_mismatch";
constexpr const char* VERIFIED = "verified";

// Every refusal marks the identity unverified. Path and hash stay empty until the check that
// learns them has passed.
PeerAdmission refused(std::string path, std::string hash, const char* reason) {
    return PeerAdmission(false, PeerIdentity(std::move(path), std::move(hash), false), reason);
}

}  // namespace

nlohmann::json PeerIdentity::auditFields() const {
    return {{"exe_path", executablePath_}, {"cdhash", cdhash_}, {"identity_verified", identityVerified_}};
}

std::optional<Bytes> selfCdhash() {
    std::optional<platform::CodeSignature> signature = platform::ownImageSignature();
    if (!signature) return std::nullopt;
    return signature->codeDirectoryHash;
}

void recordProcessCodeIdentity() {
    std::optional<platform::CodeSignature> signature = platform::ownImageSignature();
    // Both are cleared first, so a call that finds no valid signature leaves neither value from an
    // earlier call behind.
    config.processCdhash.reset();
    config.processCodeLength.reset();
    if (!signature) return;
    config.processCdhash = signature->codeDirectoryHash;
    config.processCodeLength = signature->codeLength;
}

std::optional<Bytes> staticCdhash(const std::string& path) {
    std::optional<platform::CodeSignature> signature = platform::validatedStaticSignature(path);
    if (!signature) return std::nullopt;
    return signature->codeDirectoryHash;
}

std::string cdhashHex(const Bytes& hash) { return platform::lowerHex(hash); }

PeerAdmission resolvePeerIdentity(int socketFD) {
    return resolvePeerIdentity(socketFD, platform::kernelPeerProcessLayer());
}

PeerAdmission resolvePeerIdentity(int socketFD, platform::PeerProcessLayer& layer) {
    std::optional<platform::PeerCredentials> credentials = layer.credentials(socketFD);
    // The user check comes first, so a peer running as another user is refused before its process
    // is looked up at all.
    if (!credentials || credentials->uid != geteuid()) return refused("", "", PEER_CREDENTIALS_INVALID);

    std::optional<platform::PeerProcess> process = layer.process(socketFD);
    if (!process) return refused("", "", PEER_AUDIT_TOKEN_UNAVAILABLE);

    std::optional<std::string> path = layer.executablePath(*process);
    if (!path) return refused("", "", PEER_PATH_UNAVAILABLE);

    std::optional<platform::RunningCode> code = layer.runningCode(*process);
    if (!code) return refused(*path, "", PEER_CODE_UNAVAILABLE);

    // Dynamic validity, cheapest first: the image's code is read last, and only once its
    // length is known to be this program's.
    if (!layer.runtimeUnaltered(*process)) return refused(*path, "", PEER_CODE_INVALID);
    std::optional<std::uint64_t> codeLength = layer.claimedCodeLength(*code);
    if (!codeLength) return refused(*path, "", PEER_CODE_INVALID);
    // Comparing lengths before signatureValid keeps a peer from making admission read more code
    // than this program's own. Without a recorded length the comparison is skipped.
    if (config.processCodeLength && *codeLength != *config.processCodeLength) {
        return refused(*path, "", PEER_CDHASH_MISMATCH);
    }
    if (!layer.signatureValid(*process, *code, *codeLength)) return refused(*path, "", PEER_CODE_INVALID);

    std::optional<Bytes> peerHash = layer.codeHash(*code);
    if (!peerHash) return refused(*path, "", PEER_CDHASH_UNAVAILABLE);
    std::string peerHex = cdhashHex(*peerHash);

    // The peer's hex hash is kept in these two refusals, so their audit fields show which code
    // asked.
    if (!config.processCdhash) return refused(*path, peerHex, SELF_CDHASH_UNAVAILABLE);
    if (*peerHash != *config.processCdhash) return refused(*path, peerHex, PEER_CDHASH_MISMATCH);

    // Only this path sets identityVerified to true.
    return PeerAdmission(true, PeerIdentity(*path, peerHex, true), VERIFIED);
}

}  // namespace sentrel
