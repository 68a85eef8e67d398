#include "sentrel/platform/acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "sentrel/platform/run_time_libraries.h"
#include "sentrel/platform/shared_library.h"

namespace sentrel::platform {
namespace {

// libacl's functions, of the version the headers describe. The headers give only the type;
// naming the function directly would make the program link the library again.
struct ACLCalls {
    decltype(&::acl_extended_fd) extendedFd;
};

const ACLCalls& aclCalls() {
    static const ACLCalls calls = [] {
        const SharedLibrary library = SharedLibrary::required(ACL_DEPENDENCY.soname);
        ACLCalls found{};
        library.require("acl_extended_fd", found.extendedFd);
        return found;
    }();
    return calls;
}

constexpr const char* ACCESS_ACL_ATTRIBUTE = "system.posix_acl_access";
constexpr const char* DEFAULT_ACL_ATTRIBUTE = "system.posix_acl_default";

bool aclsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

bool removeAttributeIfPresent(int fd, const char* name) {
    if (fremovexattr(fd, name) == 0) return true;
    return errno == ENODATA || aclsUnsupported(errno);
}

}  // namespace

void loadACLLibrary() { (void)aclCalls(); }

ExtendedACLState extendedACLState(int fd) {
    const ACLCalls& acl = aclCalls();
    errno = 0;
    // Counts an access ACL beyond the three base entries and any default ACL of a directory.
    int extended = acl.extendedFd(fd);
    if (extended == 1) return ExtendedACLState::present;
    if (extended == 0) return ExtendedACLState::none;
    if (aclsUnsupported(errno)) return ExtendedACLState::none;
    return ExtendedACLState::inspectionFailed;
}

bool clearExtendedACL(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    if (!removeAttributeIfPresent(fd, ACCESS_ACL_ATTRIBUTE)) return false;
    if (S_ISDIR(status.st_mode) && !removeAttributeIfPresent(fd, DEFAULT_ACL_ATTRIBUTE)) return false;
    return true;
}

}  // namespace sentrel::platform
