#include "sentrel/trust/anchors.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "sentrel/trust/config.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/root_owned.h"
#include "sentrel/trust/system_calls.h"
#include "sentrel/trust/unique_fd.h"
#include "sentrel/trust/whole_file.h"

namespace sentrel {
namespace {

// The whole file, read only after it and its directories passed the root-owned checks; absent
// on any failed check or read.
std::optional<std::string> readProtectedAnchorsFile() {
    const std::string& path = config.CODE_SIGNING_ANCHORS;
    struct stat named {};
    if (sys::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
    for (const std::string& directory : config.POLICY_PROTECTED_DIRECTORIES) {
        if (protectedDirectoryFailure(directory)) return std::nullopt;
    }

    UniqueFd opened(sys::open(path.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!opened) return std::nullopt;
    struct stat status {};
    if (sys::fstat(opened.get(), &status) != 0) return std::nullopt;
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    if (status.st_uid != config.requiredPolicyOwnerUID || status.st_gid != config.requiredPolicyGroupGID) {
        return std::nullopt;
    }
    if ((status.st_mode & 0022) != 0 || status.st_nlink != 1) return std::nullopt;
    if (extendedACLState(opened.get()) != ExtendedACLState::none) return std::nullopt;
    if (FrozenOpIdentity::of(status) != FrozenOpIdentity::of(named)) return std::nullopt;

    std::optional<Bytes> contents = readWholeFile(opened.get());
    if (!contents) return std::nullopt;
    opened.reset();

    // A file replaced or removed while it was read is not the file that was checked.
    struct stat again {};
    if (sys::lstat(path.c_str(), &again) != 0 || FrozenOpIdentity::of(again) != FrozenOpIdentity::of(status)) {
        return std::nullopt;
    }
    return std::string(contents->begin(), contents->end());
}

}  // namespace

std::vector<platform::Ed25519PublicKey> trustedAnchorKeys() {
    auto contents = readProtectedAnchorsFile();
    if (!contents) return {};
    auto keys = platform::parseAnchorKeys(*contents);
    return keys ? *keys : std::vector<platform::Ed25519PublicKey>{};
}

}  // namespace sentrel
