// The system calls of the broker's careful writers and checks, reached through one seam so that
// tests can make the Nth call of a kind fail with a chosen errno and check what a writer leaves on
// disk, or change the file system right after the Nth call, as a racing process would. In
// production every call goes straight to the system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace sentrel {

enum class SystemCall {
    open, openat, openWithoutSymlinks, close, read, pread, write, fsync, fstat, lstat, fstatat, rename, renameat,
    link, linkat, unlink, unlinkat, mkdir, mkdirat, fchmod, fchown, flock, ftruncate,
};

namespace sys {

int open(const char* path, int flags, mode_t mode = 0);
int openat(int directory, const char* path, int flags, mode_t mode = 0);
// platform::openWithoutSymlinks: a symbolic link in any component fails it with ELOOP.
int openWithoutSymlinks(const char* path, int flags);
int close(int fd);
ssize_t read(int fd, void* buffer, std::size_t length);
ssize_t pread(int fd, void* buffer, std::size_t length, off_t offset);
ssize_t write(int fd, const void* buffer, std::size_t length);
int fsync(int fd);
int fstat(int fd, struct stat* status);
int lstat(const char* path, struct stat* status);
int fstatat(int directory, const char* path, struct stat* status, int flags);
int rename(const char* from, const char* to);
int renameat(int fromDirectory, const char* from, int toDirectory, const char* to);
int link(const char* existing, const char* created);
int linkat(int existingDirectory, const char* existing, int createdDirectory, const char* created, int flags);
int unlink(const char* path);
int unlinkat(int directory, const char* path, int flags);
int mkdir(const char* path, mode_t mode);
int mkdirat(int directory, const char* path, mode_t mode);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t uid, gid_t gid);
int flock(int fd, int operation);
int ftruncate(int fd, off_t length);

}  // namespace sys

namespace testing_hooks {

// From now on, the nth call (1-based) of kind fails with error instead of reaching the system.
// Counting starts at this call; one injection per kind at a time.
void failSystemCall(SystemCall kind, int nth, int error);

// From now on, right before the nth call (1-based) of kind is made, action runs once: the change
// a racing process makes between a check and the call that relies on it. Counting starts at
// this call; one injection per kind at a time. close takes no action.
void beforeSystemCall(SystemCall kind, int nth, std::function<void()> action);

// From now on, right after the nth call (1-based) of kind has returned, action runs once; the
// call's errno is kept. Counting starts at this call; one injection per kind at a time. close
// takes no action.
void afterSystemCall(SystemCall kind, int nth, std::function<void()> action);

// How many calls of kind were made since the last reset.
[[nodiscard]] int systemCallCount(SystemCall kind);

// Clears every injection and count.
void resetSystemCalls();

}  // namespace testing_hooks
}  // namespace sentrel
