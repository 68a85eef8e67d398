// The platform's trusted code-signing anchor keys: the stand-in for the system trust store that a
// publisher requirement is evaluated against. The keys live in one root-owned file that is read
// anew whenever they are needed.
#pragma once

#include <vector>

#include "sentrel/platform/code_signature.h"

namespace sentrel {

// The keys of the anchors file at CODE_SIGNING_ANCHORS. The file must pass the checks the policy
// file passes (a regular file owned by the configured owner and group, not writable by group or
// others, one link, no extended ACL, not a symbolic link, unchanged while read) below directories
// that each pass protectedDirectoryFailure. Empty when the file is missing, fails a check or is
// malformed (platform::parseAnchorKeys refuses it): then no anchor is trusted and no signature
// meets a publisher requirement.
[[nodiscard]] std::vector<platform::Ed25519PublicKey> trustedAnchorKeys();

}  // namespace sentrel
