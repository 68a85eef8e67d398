// The platform's trusted code-signing anchor keys: the stand-in for the system trust store that a
// publisher requirement is evaluated against. The keys live in one root-owned file that is read
// anew whenever they are needed.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sentrel/platform/code_signature.h"

namespace sentrel {

// The keys of the anchors file at CODE_SIGNING_ANCHORS. The file must pass the checks the policy
// file passes (a regular file owned by the configured owner and group, not writable by group or
// others, one link, no extended ACL, not a symbolic link, unchanged while read) below directories
// that each pass protectedDirectoryFailure. Empty when the file is missing, fails a check or is
// malformed: then no anchor is trusted and no signature meets a publisher requirement.
[[nodiscard]] std::vector<platform::Ed25519PublicKey> trustedAnchorKeys();

[[nodiscard]] bool isTrustedAnchorKey(const platform::Ed25519PublicKey& key);

// One key per line as 64 lower-case hexadecimal digits; lines that are empty or hold only spaces
// and tabs are ignored. Any other line refuses the whole text (absent), so a damaged file is
// never half trusted.
[[nodiscard]] std::optional<std::vector<platform::Ed25519PublicKey>> parseAnchorKeys(std::string_view text);

}  // namespace sentrel
