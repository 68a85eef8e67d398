// Kept apart from the directory checks of root_owned.cpp so that code needing only those does
// not pull in the signature layer.
#include "sentrel/trust/root_owned.h"

#include <cerrno>

#include "sentrel/platform/code_signature.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/trust/anchors.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

// Without a signature read now, only a file untouched since the expected identity was taken
// still carries the verdict of the signature checked then.
[[nodiscard]] bool isExpectedFile(const FrozenOpIdentity& expected, const FrozenOpIdentity& found,
                                  bool validateSignature) {
    return validateSignature ? expected.namesSameFile(found) : expected == found;
}

}  // namespace

bool opSignatureIsValid(const std::string& at) {
    auto signature = platform::validatedStaticSignature(at);
    return signature && platform::meetsRequirement(*signature, config.OP_SIGNATURE_REQUIREMENT, trustedAnchorKeys());
}

OpBinaryInspection inspectExecutable(const std::string& at, std::optional<FrozenOpIdentity> expectedIdentity,
                                     bool validateSignature) {
    using enum OpBinaryState;
    struct stat named {};
    if (sys::lstat(at.c_str(), &named) != 0) {
        return OpBinaryInspection::failed(errno == ENOENT ? missing : not_regular);
    }
    if (!S_ISREG(named.st_mode)) return OpBinaryInspection::failed(not_regular);

    FrozenOpIdentity identity;
    {
        UniqueFd opened(sys::open(at.c_str(), OPEN_TRUSTED_FILE_FLAGS));
        if (!opened) return OpBinaryInspection::failed(not_regular);
        struct stat status {};
        if (sys::fstat(opened.get(), &status) != 0) return OpBinaryInspection::failed(changed);
        if (!sameFile(status, named)) return OpBinaryInspection::failed(changed);
        identity = FrozenOpIdentity::of(status);
        if (!S_ISREG(status.st_mode)) return OpBinaryInspection::failed(changed);
        if (expectedIdentity && !isExpectedFile(*expectedIdentity, identity, validateSignature)) {
            return OpBinaryInspection::failed(changed);
        }

        // Only the record of the opened file counts from here on, never the path.
        if (status.st_uid != config.requiredFrozenOwnerUID) return OpBinaryInspection::failed(wrong_owner);
        if (status.st_gid != config.requiredFrozenGroupGID) return OpBinaryInspection::failed(wrong_group);
        if ((status.st_mode & GROUP_OR_OTHER_WRITE) != 0) return OpBinaryInspection::failed(unsafe_permissions);
        if ((status.st_mode & ANY_EXECUTE) == 0) return OpBinaryInspection::failed(not_executable);
        if (status.st_nlink != 1) return OpBinaryInspection::failed(multiple_links);
        if (extendedACLState(opened.get()) != ExtendedACLState::none) {
            return OpBinaryInspection::failed(acl_untrusted);
        }
    }

    // The signature is read by path, so it comes after every descriptor check, and the path is
    // looked at once more to confirm that it still names the file whose metadata was checked.
    if (validateSignature && !opSignatureIsValid(at)) return OpBinaryInspection::failed(signature_invalid);
    struct stat again {};
    if (sys::lstat(at.c_str(), &again) != 0 ||
        !isExpectedFile(identity, FrozenOpIdentity::of(again), validateSignature)) {
        return OpBinaryInspection::failed(changed);
    }
    return OpBinaryInspection::ready(identity);
}

OpBinaryInspection opBinaryState(std::optional<FrozenOpIdentity> expectedIdentity, bool validateSignature) {
    for (const auto* list : {&config.OP_ANCHOR_DIRECTORIES, &config.OP_MANAGED_DIRECTORIES}) {
        for (const std::string& directory : *list) {
            if (auto failure = protectedDirectoryFailure(directory)) return OpBinaryInspection::failed(*failure);
        }
    }
    return inspectExecutable(config.FROZEN_OP_PATH, expectedIdentity, validateSignature);
}

}  // namespace sentrel
