// What the three careful replacements (the token file, the policy file, the frozen op copy) share
// beyond the primitives of file_protection.h: the backup of the file being replaced, made as a
// copy of its own, the removal of the stage and backup files that a run killed halfway left, and
// the lock file that serialises root's writers.
//
// The backup is a copy, never a second link to the live file: the live file's one-link check is
// part of its protection, so a second link would make it unusable for as long as the link stood
// (or for good, if the writer were killed before removing it). The live name therefore always
// holds the previous or the new file, whole, and changes only by one rename of a complete file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/uuid.h"

namespace sentrel {

// How one writer names one kind of its temporary files: a fixed prefix, then (where asked) the
// writing process's id and a dot, then a fresh UUID in one letter case. Each kind (the stage
// file of the new content, the stage file of a backup copy, the backup) has a form of its own,
// so that a name of one form only ever holds a file of that kind.
struct TemporaryNameForm {
    std::string_view prefix;
    platform::UuidCase uuidCase;
    bool processIdFirst = false;
};

// A new name of that form, with a UUID drawn now.
[[nodiscard]] std::string newTemporaryName(const TemporaryNameForm& form);

// Exactly the form: the prefix, the process id's digits and a dot where the form has them, and a
// canonical 36-character UUID in the form's letter case, nothing after it.
[[nodiscard]] bool hasTemporaryNameForm(std::string_view name, const TemporaryNameForm& form);

// The owner and group, and the permission bits, that a backup copy takes; without an owner it
// keeps the effective user's, as any file the user makes.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};
struct BackupMetadata {
    std::optional<FileOwner> owner;
    mode_t mode = 0600;
};

// Makes backupName in directory a complete copy of the given bytes (or of everything the source
// descriptor reads from its position on): written under stageName (created exclusively, readable
// by its owner alone while it is filled), given its metadata, no extended ACL, fsynced, renamed
// to backupName, and the directory fsynced. A name of the backup form therefore only ever holds a
// whole copy. stageName has the writer's backup stage form, never the form of its new content's
// stage file: a name of that form never holds the previous content. False when a step failed;
// what it had made (the stage file, or the backup once renamed) is then removed again, that
// removal's result aside.
[[nodiscard]] bool makeBackupCopy(int directory, const std::string& stageName, const std::string& backupName,
                                  std::span<const std::uint8_t> bytes, const BackupMetadata& metadata);
[[nodiscard]] bool makeBackupCopyFrom(int directory, const std::string& stageName, const std::string& backupName,
                                      int source, const BackupMetadata& metadata);

// Removes every regular file in directory whose name has one of the forms and whose owner is
// owner: what a killed run left. A symbolic link, a directory or another user's file of that
// name is left alone. Failures are ignored: what stays is tried again by the next run. The caller
// holds the writer's lock and has made none of these files yet, so no run under way loses a file
// it is using.
void removeLeftovers(int directory, std::initializer_list<TemporaryNameForm> forms, uid_t owner);

// Of the backups in directory (form and owner as for removeLeftovers), keeps one: kept when
// given, else the one modified last (the latest made, as each is written once and then only
// renamed); removes the others.
void keepLatestBackup(int directory, const TemporaryNameForm& form, uid_t owner,
                      const std::optional<std::string>& kept);

// The steps of taking a writer's lock file, named for the one that failed.
enum class LockFileFailure { open_failed, owner_failed, protection_failed, lock_failed };

// A lock file held, or the step at which taking it failed.
struct HeldLockFile {
    UniqueFd fd;  // open, and exclusively locked, exactly when failure is absent
    std::optional<LockFileFailure> failure;
};

// Opens name in directory as the lock file of one of root's writers, making it when missing, without
// blocking in the open: anything but a regular file of one link is refused (lock_failed) before it
// is changed at all; then it is given owner's owner and group, mode 0600 and no extended ACL, and
// must show no ACL (open_failed, lock_failed, owner_failed, protection_failed, lock_failed, in that
// order).
// Only then is its exclusive lock waited for, without a time limit. Such a file is one that no
// other user can open, so no other user can hold its lock, or make the wait last: a lock on
// anything another user can open (a directory of mode 0755, a file of 0644) would let any user
// stall root's writer for as long as they liked. The directory must be one only root can write
// in. The lock ends when the descriptor is closed (or its process ends); the file itself stays,
// and has a name of its own that no temporary name form has.
[[nodiscard]] HeldLockFile takeLockFile(int directory, std::string_view name, const FileOwner& owner);

}  // namespace sentrel
