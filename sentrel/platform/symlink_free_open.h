// Opening a path without following a symbolic link in any of its components, for a path that
// is already canonical: a link found there means the tree changed since it was resolved, and
// following it would open a file the caller never looked at.
#pragma once

namespace sentrel::platform {

// open(path, flags) for reading, except that a symbolic link in any component, the last one
// included, fails the open with ELOOP instead of being followed, whatever flags say (with
// O_DIRECTORY too, and for a link to a directory named with a trailing slash).
//
// flags is O_RDONLY with any of O_CLOEXEC, O_NONBLOCK, O_NOCTTY, O_DIRECTORY and O_NOFOLLOW (the
// last accepted for callers that pass the flags they use elsewhere; it changes nothing here). The
// descriptor's status flags (F_GETFL) are flags with O_NOFOLLOW added, and O_DIRECTORY too for a
// path that ends in a slash, whichever way below it was opened.
// Anything else (another access mode, O_CREAT, O_TRUNC, O_PATH, O_TMPFILE, ...) fails with
// EINVAL before anything is looked up, and a path of PATH_MAX bytes or more with ENAMETOOLONG.
// Otherwise the answer is open()'s for a path without links: an empty path is ENOENT; a relative
// path starts at the working directory; "." and ".." are taken where they stand, ".." being the
// parent of the directory reached so far; a component before the last that is not a directory
// is ENOTDIR, a missing one ENOENT; a trailing slash asks for a directory, as O_DIRECTORY does
// (ENOTDIR for anything else). path must not be null.
//
// The kernel resolves the whole path in one step where it can (openat2 with
// RESOLVE_NO_SYMLINKS); where openat2 is refused with ENOSYS (a kernel before 5.6, or a sandbox
// that hides the call) the path is walked one component at a time from "/" (or from the working
// directory for a relative path), each component opened relative to the one before it without
// following a link, so that no component is ever opened by name twice. Both ways give the same
// answer (the same errno, or a descriptor for the same file with the same flags) for every path
// and flags above, in a tree that does not change while it is opened; one that does may turn a
// refusal into another (ELOOP into ENOTDIR), never a refusal into an open of a link's target.
// Returns the descriptor, or -1 with errno set.
[[nodiscard]] int openWithoutSymlinks(const char* path, int flags);

}  // namespace sentrel::platform
