// Opening, checking and reading one root-owned file below the protected directories (the policy
// file, the anchors file), so that every byte returned comes from the object that passed every
// check and that the path still named once the read was over.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sentrel/trust/config.h"

namespace sentrel {

// The checks of readProtectedRootFile in the order they are made; the first that fails is the
// one reported.
enum class ProtectedFileFailure {
    missing,                // lstat or open found no file
    not_regular,            // not a regular file, or a symbolic link by the time of the open
    directory_unprotected,  // a directory of POLICY_PROTECTED_DIRECTORIES fails protectedDirectoryFailure
    wrong_owner,            // not owned by requiredPolicyOwnerUID
    wrong_group,            // not of requiredPolicyGroupGID
    unsafe_permissions,     // writable by group or others
    multiple_links,         // more than one name
    acl_untrusted,          // an extended ACL, or one that cannot be read
    unreadable,             // any other failed call, or the path no longer names the file checked
};

// The bytes of the file, or the first check it failed: never both.
class ProtectedFileRead {
public:
    [[nodiscard]] static ProtectedFileRead failed(ProtectedFileFailure failure) { return ProtectedFileRead(failure); }
    [[nodiscard]] static ProtectedFileRead read(Bytes contents) { return ProtectedFileRead(std::move(contents)); }

    // Absent exactly when the file was read.
    [[nodiscard]] const std::optional<ProtectedFileFailure>& failure() const { return failure_; }
    [[nodiscard]] const Bytes& contents() const { return contents_; }

private:
    explicit ProtectedFileRead(ProtectedFileFailure failure) : failure_(failure) {}
    explicit ProtectedFileRead(Bytes contents) : contents_(std::move(contents)) {}

    std::optional<ProtectedFileFailure> failure_;
    Bytes contents_;
};

// Every directory of POLICY_PROTECTED_DIRECTORIES, in order, is a protected root-owned directory.
[[nodiscard]] bool policyDirectoriesAreProtected();

// The whole file at path, read only after it passed, in this order: lstat names a regular file;
// the protected directories hold (after the first lstat, so that a missing file reads as missing
// whatever the directories); it opens without following a link; through the descriptor it is a
// regular file with the configured owner and group, not writable by group or others, one link
// and no extended ACL; it is the object lstat saw. After the read the path must still name it.
// The one descriptor opened is closed on every path.
[[nodiscard]] ProtectedFileRead readProtectedRootFile(const std::string& path);

}  // namespace sentrel
