#include "sentrel/trust/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace sentrel {
namespace {

constexpr std::size_t KIND_COUNT = static_cast<std::size_t>(SystemCall::ftruncate) + 1;

struct Injection {
    int count = 0;
    int failAt = 0;  // 0: no failure planned
    int error = 0;
};

// The broker is single-threaded; tests set injections before the writer runs.
std::array<Injection, KIND_COUNT> injections;

// True when this call must fail; errno is then set.
bool injected(SystemCall kind) {
    Injection& slot = injections[static_cast<std::size_t>(kind)];
    ++slot.count;
    if (slot.failAt != 0 && slot.count == slot.failAt) {
        errno = slot.error;
        return true;
    }
    return false;
}

}  // namespace

namespace sys {

int open(const char* path, int flags, mode_t mode) {
    return injected(SystemCall::open) ? -1 : ::open(path, flags, mode);
}
int openat(int directory, const char* path, int flags, mode_t mode) {
    return injected(SystemCall::openat) ? -1 : ::openat(directory, path, flags, mode);
}
int close(int fd) { return injected(SystemCall::close) ? (::close(fd), -1) : ::close(fd); }
ssize_t read(int fd, void* buffer, std::size_t length) {
    return injected(SystemCall::read) ? -1 : ::read(fd, buffer, length);
}
ssize_t pread(int fd, void* buffer, std::size_t length, off_t offset) {
    return injected(SystemCall::pread) ? -1 : ::pread(fd, buffer, length, offset);
}
ssize_t write(int fd, const void* buffer, std::size_t length) {
    return injected(SystemCall::write) ? -1 : ::write(fd, buffer, length);
}
int fsync(int fd) { return injected(SystemCall::fsync) ? -1 : ::fsync(fd); }
int fstat(int fd, struct stat* status) { return injected(SystemCall::fstat) ? -1 : ::fstat(fd, status); }
int lstat(const char* path, struct stat* status) {
    return injected(SystemCall::lstat) ? -1 : ::lstat(path, status);
}
int fstatat(int directory, const char* path, struct stat* status, int flags) {
    return injected(SystemCall::fstatat) ? -1 : ::fstatat(directory, path, status, flags);
}
int rename(const char* from, const char* to) { return injected(SystemCall::rename) ? -1 : ::rename(from, to); }
int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return injected(SystemCall::renameat) ? -1 : ::renameat(fromDirectory, from, toDirectory, to);
}
int link(const char* existing, const char* created) {
    return injected(SystemCall::link) ? -1 : ::link(existing, created);
}
int linkat(int existingDirectory, const char* existing, int createdDirectory, const char* created, int flags) {
    return injected(SystemCall::linkat) ? -1 : ::linkat(existingDirectory, existing, createdDirectory, created, flags);
}
int unlink(const char* path) { return injected(SystemCall::unlink) ? -1 : ::unlink(path); }
int unlinkat(int directory, const char* path, int flags) {
    return injected(SystemCall::unlinkat) ? -1 : ::unlinkat(directory, path, flags);
}
int mkdir(const char* path, mode_t mode) { return injected(SystemCall::mkdir) ? -1 : ::mkdir(path, mode); }
int mkdirat(int directory, const char* path, mode_t mode) {
    return injected(SystemCall::mkdirat) ? -1 : ::mkdirat(directory, path, mode);
}
int fchmod(int fd, mode_t mode) { return injected(SystemCall::fchmod) ? -1 : ::fchmod(fd, mode); }
int fchown(int fd, uid_t uid, gid_t gid) { return injected(SystemCall::fchown) ? -1 : ::fchown(fd, uid, gid); }
int flock(int fd, int operation) { return injected(SystemCall::flock) ? -1 : ::flock(fd, operation); }
int ftruncate(int fd, off_t length) { return injected(SystemCall::ftruncate) ? -1 : ::ftruncate(fd, length); }

}  // namespace sys

namespace testing_hooks {

void failSystemCall(SystemCall kind, int nth, int error) {
    Injection& slot = injections[static_cast<std::size_t>(kind)];
    slot.count = 0;
    slot.failAt = nth;
    slot.error = error;
}

int systemCallCount(SystemCall kind) { return injections[static_cast<std::size_t>(kind)].count; }

void resetSystemCalls() { injections.fill(Injection{}); }

}  // namespace testing_hooks
}  // namespace sentrel
