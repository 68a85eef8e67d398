/*
 * Names, creates and removes the temporary files, backups and lock file used to replace a file
 * inside one directory descriptor. A name is a prefix, optionally a process id and a dot, then a
 * 36-character UUID in one letter case; hasTemporaryNameForm accepts the names newTemporaryName
 * makes, so removeLeftovers and keepLatestBackup find what earlier runs left. A backup is written
 * under a stage name, given its owner and mode, synced, then renamed, so the backup name only ever
 * receives a whole file.
 */
#include "sentrel/trust/replacement_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <tuple>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

constexpr std::size_t UUID_TEXT_LENGTH = 36;
constexpr mode_t LOCK_FILE_MODE = 0600;

// Hyphens must sit at offsets 8, 13, 18 and 23; every other position must be a digit or a hex
// letter in the chosen case only, so a lower-case name never matches an upper-case form.
bool isUuidText(std::string_view text, platform::UuidCase letterCase) {
    if (text.size() != UUID_TEXT_LENGTH) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (index == 8 || index == 13 || index == 18 || index == 23) {
            if (c != '-') return false;
            continue;
        }
        const bool letter = letterCase == platform::UuidCase::upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
        if (!letter && !std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The modification time is what keepLatestBackup orders by when no name to keep is given.
struct Leftover {
    std::string name;
    struct timespec modified;
};

// The regular files of owner in directory whose names have the form. The listing goes through a
// descriptor of its own, so the directory descriptor's position is never moved.
std::vector<Leftover> leftoversIn(int directory, const TemporaryNameForm& form, uid_t owner) {
    std::vector<Leftover> found;
    // On success fdopendir owns copy and closedir closes it; on failure it is closed by hand.
    const int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return found;
    DIR* listing = fdopendir(copy);
    if (listing == nullptr) {
        (void)::close(copy);
        return found;
    }
    // A duplicate shares the directory's read position with any earlier listing.
    rewinddir(listing);
    while (const dirent* entry = readdir(listing)) {
        const std::string name(entry->d_name);
        if (!hasTemporaryNameForm(name, form)) continue;
        struct stat status {};
        // Looked up without following links; a name that vanished after readdir is skipped.
        if (sys::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != owner) continue;
        found.push_back({name, status.st_mtim});
    }
    (void)closedir(listing);
    return found;
}

// A name that is already gone counts as removed, so repeated or racing removals still succeed.
bool removeName(int directory, const std::string& name) {
    return sys::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool makeCopy(int directory, const std::string& stageName, const std::string& backupName,
              const BackupMetadata& metadata, const std::function<bool(int)>& fill) {
    UniqueFd stage(sys::openat(directory, stageName.c_str(), CREATE_STAGED_WRITE_FLAGS, 0600));
    // An existing file of that name is not ours: it is left alone.
    if (!stage) return false;
    // An absent owner leaves the stage file with the owner it was created with.
    const bool filled =
        fill(stage.get()) &&
        (!metadata.owner || sys::fchown(stage.get(), metadata.owner->uid, metadata.owner->gid) == 0) &&
        sys::fchmod(stage.get(), metadata.mode) == 0 && clearExtendedACL(stage.get()) && sys::fsync(stage.get()) == 0;
    (void)sys::close(stage.release());
    // On a failure before the rename, removal of the stage is attempted and the backup name is
    // left alone. After a failed directory sync, removal of the new backup is attempted.
    if (!filled || sys::renameat(directory, stageName.c_str(), directory, backupName.c_str()) != 0) {
        (void)removeName(directory, stageName);
        return false;
    }
    if (sys::fsync(directory) != 0) {
        (void)removeName(directory, backupName);
        return false;
    }
    return true;
}

}  // namespace

std::string newTemporaryName(const TemporaryNameForm& form) {
    std::string name(form.prefix);
    // With processIdFirst the form is prefix, decimal pid, a dot, then the UUID, e.g. prefix +
    // "412." + UUID.
    if (form.processIdFirst) name += std::to_string(getpid()) + ".";
    return name + platform::randomUuid(form.uuidCase);
}

bool hasTemporaryNameForm(std::string_view name, const TemporaryNameForm& form) {
    if (!name.starts_with(form.prefix)) return false;
    name.remove_prefix(form.prefix.size());
    if (form.processIdFirst) {
        const std::size_t dot = name.find('.');
        // A dot at offset 0 leaves no digits, and no dot leaves no process id; both reject the
        // name.
        if (dot == 0 || dot == std::string_view::npos) return false;
        const std::string_view digits = name.substr(0, dot);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return false;
        }
        name.remove_prefix(dot + 1);
    }
    return isUuidText(name, form.uuidCase);
}

bool makeBackupCopy(int directory, const std::string& stageName, const std::string& backupName,
                    std::span<const std::uint8_t> bytes, const BackupMetadata& metadata) {
    return makeCopy(directory, stageName, backupName, metadata, [&](int fd) { return writeAll(bytes, fd); });
}

bool makeBackupCopyFrom(int directory, const std::string& stageName, const std::string& backupName, int source,
                        const BackupMetadata& metadata) {
    return makeCopy(directory, stageName, backupName, metadata,
                    [&](int fd) { return copyDescriptorData(source, fd); });
}

void removeLeftovers(int directory, std::initializer_list<TemporaryNameForm> forms, uid_t owner) {
    for (const TemporaryNameForm& form : forms) {
        for (const Leftover& leftover : leftoversIn(directory, form, owner)) (void)removeName(directory, leftover.name);
    }
}

// With kept given, every matching backup except that name is removed, and all of them are removed
// if it is not among them. Otherwise the latest modification time stays, with ties going to the
// greater name.
void keepLatestBackup(int directory, const TemporaryNameForm& form, uid_t owner, const std::optional<std::string>& kept) {
    std::vector<Leftover> backups = leftoversIn(directory, form, owner);
    if (backups.empty()) return;
    std::string keep;
    if (kept) {
        keep = *kept;
    } else {
        auto later = [](const Leftover& a, const Leftover& b) {
            return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) <
                   std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
        };
        keep = std::max_element(backups.begin(), backups.end(), later)->name;
    }
    for (const Leftover& backup : backups) {
        if (backup.name != keep) (void)removeName(directory, backup.name);
    }
}

HeldLockFile takeLockFile(int directory, std::string_view name, const FileOwner& owner) {
    const std::string lockName(name);
    // Never blocks in the open (a FIFO or a device found there), and what is not one plain file is
    // refused before its owner or mode is touched: through a second link the change would reach
    // another name.
    UniqueFd lock(sys::openat(directory, lockName.c_str(), OPEN_LOCK_FILE_FLAGS | O_NONBLOCK | O_NOCTTY, LOCK_FILE_MODE));
    if (!lock) return {{}, LockFileFailure::open_failed};
    struct stat status {};
    if (sys::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
        return {{}, LockFileFailure::lock_failed};
    }
    if (sys::fchown(lock.get(), owner.uid, owner.gid) != 0) return {{}, LockFileFailure::owner_failed};
    if (sys::fchmod(lock.get(), LOCK_FILE_MODE) != 0 || !clearExtendedACL(lock.get())) {
        return {{}, LockFileFailure::protection_failed};
    }
    // Read back after clearing, so an ACL that survives clearExtendedACL still refuses the lock.
    if (extendedACLState(lock.get()) != ExtendedACLState::none) return {{}, LockFileFailure::lock_failed};
    // Blocks until any other exclusive holder releases the lock; on each early return the
    // descriptor closes with lock.
    if (sys::flock(lock.get(), LOCK_EX) != 0) return {{}, LockFileFailure::lock_failed};
    return {std::move(lock), std::nullopt};
}

}  // namespace sentrel
