// Extended ACLs of an open descriptor. On Linux these are POSIX ACLs: an access ACL with entries
// beyond owner/group/other, or a default ACL on a directory. A file system without POSIX ACL
// support has none. Network file systems with ACLs of their own are not supported places.
#pragma once

namespace sentrel {

enum class ExtendedACLState { none, present, inspectionFailed };

namespace platform {

// Through libacl, which the program does not link: it is loaded at the first call, and a
// missing one ends the program (shared_library.h).
[[nodiscard]] ExtendedACLState extendedACLState(int fd);

// Loads libacl now, as the first extendedACLState would: the daemon does so before it listens.
void loadACLLibrary();

// Removes the access ACL and, on a directory, the default ACL; absent ones count as cleared.
[[nodiscard]] bool clearExtendedACL(int fd);

}  // namespace platform
}  // namespace sentrel
