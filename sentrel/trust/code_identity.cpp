#include "sentrel/trust/code_identity.h"

// Placeholder until the code-signature layer lands: nothing has an identity yet, so every
// identity comparison refuses.
namespace sentrel {

nlohmann::json PeerIdentity::auditFields() const {
    return {{"exe_path", executablePath_}, {"cdhash", cdhash_}, {"identity_verified", identityVerified_}};
}

std::optional<Bytes> selfCdhash() { return std::nullopt; }

std::optional<Bytes> staticCdhash(const std::string&) { return std::nullopt; }

std::string cdhashHex(const Bytes& hash) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(hash.size() * 2);
    for (std::uint8_t byte : hash) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

PeerAdmission resolvePeerIdentity(int) { return PeerAdmission(false, PeerIdentity(), "peer_credentials_invalid"); }

}  // namespace sentrel
