// Opening a path without following a symbolic link in any of its components, for a path that
// is already canonical: a link found there means the tree changed since it was resolved, and
// following it would open a file the caller never looked at.
#pragma once

namespace sentrel::platform {

// open(path, flags), except that a symbolic link in any component, the last one included,
// fails the open with ELOOP instead of being followed. The kernel resolves the whole path in
// one step where it can (openat2 with RESOLVE_NO_SYMLINKS); where openat2 is refused with
// ENOSYS (a kernel before 5.6, or a sandbox that hides the call) the path is walked one
// component at a time from "/" (or from the working directory for a relative path), each
// component opened relative to the one before it without following a link, so that no
// component is ever looked up twice. flags must not hold O_CREAT. Returns the descriptor, or -1
// with errno set.
[[nodiscard]] int openWithoutSymlinks(const char* path, int flags);

}  // namespace sentrel::platform
