/*
 * Routes each broker system call through one template that counts calls per kind and, at a planned
 * call number, can run an action just before it, fail it with a set errno instead of making it, or
 * run an action just after it. One array of slots indexed by kind holds this state, shared by the
 * sys wrappers and the testing_hooks that plan injections; with nothing planned a wrapper only
 * counts and calls the system.
 */
#include "sentrel/trust/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

#include "sentrel/platform/symlink_free_open.h"

namespace sentrel {
namespace {

// Relies on ftruncate being the last enumerator of SystemCall; a kind added after it needs this
// changed, or its slot lies outside the array.
constexpr std::size_t KIND_COUNT = static_cast<std::size_t>(SystemCall::ftruncate) + 1;

// failAt, actBeforeAt and actAt all number calls against the one count, so a kind's three plans
// share a starting point.
struct Injection {
    int count = 0;
    int failAt = 0;  // 0: no failure planned
    int error = 0;
    int actBeforeAt = 0;  // 0: no action planned
    std::function<void()> actionBefore;
    int actAt = 0;  // 0: no action planned
    std::function<void()> action;
};

// The broker is single-threaded; tests set injections before the writer runs.
std::array<Injection, KIND_COUNT> injections;

// True when this call must fail; errno is then set.
bool injected(SystemCall kind) {
    Injection& slot = injections[static_cast<std::size_t>(kind)];
    ++slot.count;
    // The count rises even for a failing call, so the call after an injected failure is number
    // failAt + 1.
    if (slot.failAt != 0 && slot.count == slot.failAt) {
        errno = slot.error;
        return true;
    }
    return false;
}

// Runs the action planned for the given call of a kind (its 1-based number), once, keeping errno.
void actIfPlanned(int call, int& plannedAt, std::function<void()>& planned) {
    if (plannedAt == 0 || call != plannedAt) return;
    // Moving the action out and clearing plannedAt before running it keeps it to one run even when
    // the action makes calls of the same kind through this seam; errno is saved around it so the
    // action's own calls leave the caller's errno intact.
    std::function<void()> action = std::move(planned);
    plannedAt = 0;
    const int error = errno;
    action();
    errno = error;
}

// Runs an action planned for just before this call, makes the call unless it is to fail, then
// runs an action planned for just after it, keeping the call's errno.
template <typename Call>
auto through(SystemCall kind, Call call) -> decltype(call()) {
    Injection& slot = injections[static_cast<std::size_t>(kind)];
    // count + 1 is the number this call is about to get; once injected has incremented the count,
    // slot.count is this call's own number, so both actions address the same call.
    actIfPlanned(slot.count + 1, slot.actBeforeAt, slot.actionBefore);
    // A failed call reaches no system call and runs no after-action; -1 serves every wrapper,
    // whether it returns int or ssize_t.
    if (injected(kind)) return -1;
    auto result = call();
    actIfPlanned(slot.count, slot.actAt, slot.action);
    return result;
}

}  // namespace

namespace sys {

int open(const char* path, int flags, mode_t mode) {
    return through(SystemCall::open, [&] { return ::open(path, flags, mode); });
}
int openat(int directory, const char* path, int flags, mode_t mode) {
    return through(SystemCall::openat, [&] { return ::openat(directory, path, flags, mode); });
}
int openWithoutSymlinks(const char* path, int flags) {
    return through(SystemCall::openWithoutSymlinks, [&] { return platform::openWithoutSymlinks(path, flags); });
}
// close bypasses the template, so no action runs around it; an injected failure still closes the
// descriptor and only reports -1.
int close(int fd) { return injected(SystemCall::close) ? (::close(fd), -1) : ::close(fd); }
ssize_t read(int fd, void* buffer, std::size_t length) {
    return through(SystemCall::read, [&] { return ::read(fd, buffer, length); });
}
ssize_t pread(int fd, void* buffer, std::size_t length, off_t offset) {
    return through(SystemCall::pread, [&] { return ::pread(fd, buffer, length, offset); });
}
ssize_t write(int fd, const void* buffer, std::size_t length) {
    return through(SystemCall::write, [&] { return ::write(fd, buffer, length); });
}
int fsync(int fd) { return through(SystemCall::fsync, [&] { return ::fsync(fd); }); }
int fstat(int fd, struct stat* status) { return through(SystemCall::fstat, [&] { return ::fstat(fd, status); }); }
int lstat(const char* path, struct stat* status) {
    return through(SystemCall::lstat, [&] { return ::lstat(path, status); });
}
int fstatat(int directory, const char* path, struct stat* status, int flags) {
    return through(SystemCall::fstatat, [&] { return ::fstatat(directory, path, status, flags); });
}
int rename(const char* from, const char* to) { return through(SystemCall::rename, [&] { return ::rename(from, to); }); }
int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return through(SystemCall::renameat, [&] { return ::renameat(fromDirectory, from, toDirectory, to); });
}
int link(const char* existing, const char* created) {
    return through(SystemCall::link, [&] { return ::link(existing, created); });
}
int linkat(int existingDirectory, const char* existing, int createdDirectory, const char* created, int flags) {
    return through(SystemCall::linkat,
                   [&] { return ::linkat(existingDirectory, existing, createdDirectory, created, flags); });
}
int unlink(const char* path) { return through(SystemCall::unlink, [&] { return ::unlink(path); }); }
int unlinkat(int directory, const char* path, int flags) {
    return through(SystemCall::unlinkat, [&] { return ::unlinkat(directory, path, flags); });
}
int mkdir(const char* path, mode_t mode) { return through(SystemCall::mkdir, [&] { return ::mkdir(path, mode); }); }
int mkdirat(int directory, const char* path, mode_t mode) {
    return through(SystemCall::mkdirat, [&] { return ::mkdirat(directory, path, mode); });
}
int fchmod(int fd, mode_t mode) { return through(SystemCall::fchmod, [&] { return ::fchmod(fd, mode); }); }
int fchown(int fd, uid_t uid, gid_t gid) { return through(SystemCall::fchown, [&] { return ::fchown(fd, uid, gid); }); }
int flock(int fd, int operation) { return through(SystemCall::flock, [&] { return ::flock(fd, operation); }); }
int ftruncate(int fd, off_t length) { return through(SystemCall::ftruncate, [&] { return ::ftruncate(fd, length); }); }

}  // namespace sys

namespace testing_hooks {

void failSystemCall(SystemCall kind, int nth, int error) {
    Injection& slot = injections[static_cast<std::size_t>(kind)];
    // Each hook zeroes the kind's count, which also restarts the numbering of any other plan
    // already set on that kind.
    slot.count = 0;
    slot.failAt = nth;
    slot.error = error;
}

void beforeSystemCall(SystemCall kind, int nth, std::function<void()> action) {
    Injection& slot = injections[static_cast<std::size_t>(kind)];
    slot.count = 0;
    slot.actBeforeAt = nth;
    slot.actionBefore = std::move(action);
}

void afterSystemCall(SystemCall kind, int nth, std::function<void()> action) {
    Injection& slot = injections[static_cast<std::size_t>(kind)];
    slot.count = 0;
    slot.actAt = nth;
    slot.action = std::move(action);
}

// Zeroed also by any hook set on the kind, not only by resetSystemCalls.
int systemCallCount(SystemCall kind) { return injections[static_cast<std::size_t>(kind)].count; }

void resetSystemCalls() { injections.fill(Injection{}); }

}  // namespace testing_hooks
}  // namespace sentrel
