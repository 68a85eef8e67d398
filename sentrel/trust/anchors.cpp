/*
 * Reads the anchors file through the protected-file checks and parses it into keys.
 */
#include "sentrel/trust/anchors.h"

#include <string>

#include "sentrel/trust/config.h"
#include "sentrel/trust/protected_file.h"

namespace sentrel {

std::vector<platform::Ed25519PublicKey> trustedAnchorKeys() {
    ProtectedFileRead read = readProtectedRootFile(config.CODE_SIGNING_ANCHORS);
    if (read.failure()) return {};
    auto keys = platform::parseAnchorKeys(std::string(read.contents().begin(), read.contents().end()));
    // A malformed file yields no keys rather than an error, so no anchor is trusted.
    return keys ? *keys : std::vector<platform::Ed25519PublicKey>{};
}

}  // namespace sentrel
