/*
 * Reads a root-owned file only after lstat of the path, a check of the protected directories, and
 * checks made through the opened descriptor all pass. sameFile ties the lstat result to the
 * descriptor, so a swap between lstat and open is caught. A second lstat after the read catches a
 * replacement made during it.
 */
#include "sentrel/trust/protected_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/root_owned.h"
#include "sentrel/trust/system_calls.h"
#include "sentrel/trust/whole_file.h"

namespace sentrel {

// True for an empty list; none_of stops at the first directory whose protectedDirectoryFailure has
// a value.
bool policyDirectoriesAreProtected() {
    return std::none_of(config.POLICY_PROTECTED_DIRECTORIES.begin(), config.POLICY_PROTECTED_DIRECTORIES.end(),
                        [](const std::string& directory) { return protectedDirectoryFailure(directory).has_value(); });
}

ProtectedFileRead readProtectedRootFile(const std::string& path) {
    using Failure = ProtectedFileFailure;
    auto failed = [](Failure failure) { return ProtectedFileRead::failed(failure); };

    struct stat named {};
    // Only ENOENT means missing; any other lstat error, such as permission denied, is reported as
    // unreadable.
    if (sys::lstat(path.c_str(), &named) != 0) return failed(errno == ENOENT ? Failure::missing : Failure::unreadable);
    if (!S_ISREG(named.st_mode)) return failed(Failure::not_regular);
    if (!policyDirectoriesAreProtected()) return failed(Failure::directory_unprotected);

    UniqueFd file(sys::open(path.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!file) {
        if (errno == ENOENT) return failed(Failure::missing);
        if (errno == ELOOP) return failed(Failure::not_regular);  // became a link
        return failed(Failure::unreadable);
    }
    struct stat opened {};
    if (sys::fstat(file.get(), &opened) != 0) return failed(Failure::unreadable);
    if (!S_ISREG(opened.st_mode)) return failed(Failure::not_regular);
    if (opened.st_uid != config.requiredPolicyOwnerUID) return failed(Failure::wrong_owner);
    if (opened.st_gid != config.requiredPolicyGroupGID) return failed(Failure::wrong_group);
    if ((opened.st_mode & GROUP_OR_OTHER_WRITE) != 0) return failed(Failure::unsafe_permissions);
    if (opened.st_nlink != 1) return failed(Failure::multiple_links);
    if (extendedACLState(file.get()) != ExtendedACLState::none) return failed(Failure::acl_untrusted);
    // The descriptor's checks passed, but lstat may have seen a different object that was replaced
    // before the open; that case is reported as unreadable.
    if (!sameFile(named, opened)) return failed(Failure::unreadable);

    std::optional<Bytes> contents = readWholeFile(file.get());
    if (!contents) return failed(Failure::unreadable);
    // The descriptor is closed before the final lstat, which compares against the status taken
    // through it.
    file.reset();

    // The path must still name the file that was read: a replacement during the read is caught here.
    struct stat after {};
    if (sys::lstat(path.c_str(), &after) != 0 || !sameFile(after, opened)) return failed(Failure::unreadable);
    return ProtectedFileRead::read(std::move(*contents));
}

}  // namespace sentrel
