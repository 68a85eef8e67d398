#include "sentrel/trust/sealed_store.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sentrel/platform/crypto.h"
#include "sentrel/platform/platform_error.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/uuid.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/replacement_files.h"
#include "sentrel/trust/system_calls.h"
#include "sentrel/trust/text_table.h"

namespace sentrel {
namespace {

using Case = SentrelStoreError::Case;

constexpr auto STORE_ERROR_NAMES = textTable<Case>({
    {Case::randomnessUnavailable, "randomnessUnavailable"},
    {Case::keyDerivationFailed, "keyDerivationFailed"},
    {Case::stateDirectoryUnprotected, "stateDirectoryUnprotected"},
    {Case::stageCreateFailed, "stageCreateFailed"},
    {Case::stageWriteFailed, "stageWriteFailed"},
    {Case::roundTripFailed, "roundTripFailed"},
    {Case::existingStoreUnprotected, "existingStoreUnprotected"},
    {Case::backupFailed, "backupFailed"},
    {Case::promoteFailed, "promoteFailed"},
    {Case::directorySyncFailed, "directorySyncFailed"},
    {Case::finalValidationFailed, "finalValidationFailed"},
    {Case::restoreFailed, "restoreFailed"},
    {Case::backupCleanupFailed, "backupCleanupFailed"},
    {Case::storeUnprotected, "storeUnprotected"},
});
static_assert(STORE_ERROR_NAMES.listsCasesInOrder());

constexpr std::size_t HEADER_BYTES = 5;  // magic and version
constexpr mode_t TOKEN_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;

// Fixed prefixes in SECRETS_DIR; they do not follow the name of MASTER_ENC.
constexpr TemporaryNameForm STAGE_NAMES{".master.enc.stage.", platform::UuidCase::lower};
constexpr TemporaryNameForm BACKUP_STAGE_NAMES{".master.enc.previous-stage.", platform::UuidCase::lower};
constexpr TemporaryNameForm BACKUP_NAMES{".master.enc.previous.", platform::UuidCase::lower};

platform::PlatformError badFileHeader() {
    return platform::PlatformError(std::string(STORE_ERROR_DOMAIN), BAD_FILE_HEADER_CODE, "bad file header");
}

platform::PlatformError notUtf8() {
    return platform::PlatformError(std::string(STORE_ERROR_DOMAIN), NOT_UTF8_CODE, "not utf8");
}

bool headerMatches(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= SEALED_COMBINED_OFFSET) return false;
    const std::string& magic = config.MAGIC;
    if (magic.size() != 4 || std::memcmp(bytes.data(), magic.data(), 4) != 0) return false;
    return bytes[4] == config.VERSION;
}

// True when the file at path passes the protected read, opens with the password and holds
// exactly the token; any failure on the way counts as false.
bool opensToToken(const std::string& path, std::string_view token, std::string_view password) {
    try {
        Bytes bytes = readProtectedMasterFile(path);
        SecretBytes opened = decryptEnvelope(bytes, password);
        return opened.view() == token;
    } catch (const std::exception&) {
        return false;
    }
}

// The open stage file of one sealing: closed on every way out, and unlinked unless the rename
// has already moved it to MASTER_ENC.
struct StageFile {
    int fd;
    std::string path;
    bool exists = true;

    StageFile(int descriptor, std::string name) : fd(descriptor), path(std::move(name)) {}
    StageFile(const StageFile&) = delete;
    StageFile& operator=(const StageFile&) = delete;
    ~StageFile() {
        (void)sys::close(fd);
        if (exists) (void)sys::unlink(path.c_str());
    }
};

// The stage file's own metadata through its descriptor, then its protected read-back by path.
bool stageVerified(const StageFile& stage, std::string_view token, std::string_view password) {
    struct stat status {};
    if (sys::fstat(stage.fd, &status) != 0) return false;
    if (status.st_uid != geteuid()) return false;
    if ((status.st_mode & 0777) != TOKEN_FILE_MODE) return false;
    if (status.st_nlink != 1) return false;
    if (extendedACLState(stage.fd) != ExtendedACLState::none) return false;
    return opensToToken(stage.path, token, password);
}

std::optional<Bytes> readUnderProtection(const std::string& path) {
    try {
        return readProtectedMasterFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

const char* SentrelStoreError::what() const noexcept {
    // Every name in the table is a literal, so its view ends at a NUL.
    std::string_view name = storeErrorName(case_);
    return name.empty() ? "" : name.data();
}

std::string_view storeErrorName(SentrelStoreError::Case errorCase) { return STORE_ERROR_NAMES.toText(errorCase); }

std::optional<SentrelStoreError::Case> storeErrorNamed(std::string_view name) {
    return STORE_ERROR_NAMES.fromText(name);
}

SecretBytes deriveKey(std::string_view password, std::span<const std::uint8_t> salt) {
    SecretBytes key(SEALED_KEY_BYTES);
    // The password goes to the library straight from the caller's buffer: no copy of it is made
    // here, so none can be left behind.
    std::span<const std::uint8_t> passwordBytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                password.size());
    if (!platform::pbkdf2HmacSha512(passwordBytes, salt, config.KDF_ROUNDS,
                                    std::span<std::uint8_t>(key.data(), key.size()))) {
        throw SentrelStoreError(SentrelStoreError::keyDerivationFailed);
    }
    return key;
}

// ---------------------------------------------------------------------------------------------
// The protected read, and the inspection that shares its checks

namespace {

// A well-formed file holds at least the header, the salt, a nonce and a tag (an empty token).
constexpr std::size_t SMALLEST_SEALED_FILE_BYTES =
    SEALED_COMBINED_OFFSET + platform::AES_GCM_NONCE_BYTES + platform::AES_GCM_TAG_BYTES;

// The protected read's checks on a file's metadata, in their order; sound when all pass.
TokenFileState metadataState(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return TokenFileState::notRegularFile;
    if (status.st_uid != geteuid()) return TokenFileState::otherOwner;
    if ((status.st_mode & 0777) != TOKEN_FILE_MODE) return TokenFileState::wrongMode;
    if (status.st_nlink != 1) return TokenFileState::extraLinks;
    if (status.st_size <= static_cast<off_t>(SEALED_COMBINED_OFFSET)) return TokenFileState::truncated;
    if (status.st_size > config.MAX_MASTER_ENC_BYTES) return TokenFileState::tooLarge;
    return TokenFileState::sound;
}

TokenFileInspection inspectionOf(const struct stat& status, TokenFileState state) {
    return TokenFileInspection{state, status.st_mode & 0777, status.st_uid, status.st_nlink, status.st_size};
}

// The protected read's checks in their order: the first that fails names the state. When all
// pass (sound), bytes holds the whole file.
TokenFileInspection protectedRead(const std::string& at, Bytes& bytes) {
    using State = TokenFileState;
    struct stat first {};
    if (sys::lstat(at.c_str(), &first) != 0) {
        return TokenFileInspection{errno == ENOENT ? State::missing : State::unreadable};
    }
    if (!S_ISREG(first.st_mode)) return inspectionOf(first, State::notRegularFile);
    UniqueFd file(sys::open(at.c_str(), OPEN_TRUSTED_FILE_FLAGS));
    if (!file) {
        // Another user's file, or one without read permission, cannot be opened at all: what the
        // path showed says why.
        const State shown = metadataState(first);
        return inspectionOf(first, shown == State::sound ? State::unreadable : shown);
    }
    struct stat opened {};
    struct stat second {};
    if (sys::fstat(file.get(), &opened) != 0) return inspectionOf(first, State::unreadable);
    if (sys::lstat(at.c_str(), &second) != 0) return inspectionOf(first, State::unreadable);
    // The object examined below is the object opened, and still the one the path names.
    if (!sameFile(opened, first) || !sameFile(opened, second)) return inspectionOf(opened, State::unreadable);
    const State state = metadataState(opened);
    const bool acl = (state == State::sound || state == State::wrongMode) &&
                     extendedACLState(file.get()) != ExtendedACLState::none;
    // An ACL's mask shows as the group bits of the mode, so a file of mode 0600 given an entry
    // reads as 0640: the ACL is named first, since removing it mends that mode too.
    if (acl) return inspectionOf(opened, State::extendedAcl);
    if (state != State::sound) return inspectionOf(opened, state);
    // Only the size seen by fstat is read, even if the file has grown since.
    bytes.assign(static_cast<std::size_t>(opened.st_size), 0);
    if (!readAll(bytes, file.get(), 0)) {
        bytes.clear();
        return inspectionOf(opened, State::unreadable);
    }
    return inspectionOf(opened, State::sound);
}

}  // namespace

Bytes readProtectedMasterFile(const std::string& at) {
    Bytes bytes;
    if (protectedRead(at, bytes).state != TokenFileState::sound) {
        throw SentrelStoreError(SentrelStoreError::storeUnprotected);
    }
    return bytes;
}

TokenFileInspection inspectTokenFile(const std::string& at) {
    Bytes bytes;
    TokenFileInspection found = protectedRead(at, bytes);
    if (found.state != TokenFileState::sound) return found;
    // The protected read lets a file of 38 to 64 bytes through to the cipher, which refuses it.
    if (bytes.size() < SMALLEST_SEALED_FILE_BYTES) {
        found.state = TokenFileState::truncated;
    } else if (!headerMatches(bytes)) {
        found.state = TokenFileState::badHeader;
    }
    return found;
}

// ---------------------------------------------------------------------------------------------

SecretBytes decryptEnvelope(std::span<const std::uint8_t> bytes, std::string_view password) {
    // The header is judged before any key is derived.
    if (!headerMatches(bytes)) throw badFileHeader();
    SecretBytes key = deriveKey(password, bytes.subspan(SEALED_SALT_OFFSET, SEALED_SALT_BYTES));
    SecretBytes plaintext = platform::aesGcmOpen(key, bytes.subspan(SEALED_COMBINED_OFFSET));
    if (!isValidUtf8(plaintext.view())) throw notUtf8();
    return plaintext;
}

SecretBytes decryptFromFile(std::string_view password) {
    Bytes bytes = readProtectedMasterFile();
    return decryptEnvelope(bytes, password);
}

void encryptToFile(std::string_view token, std::string_view password) {
    using Error = SentrelStoreError;

    // 1. The salt comes first, before anything else happens.
    Bytes salt(SEALED_SALT_BYTES, 0);
    if (!platform::secureRandomBytes(salt)) throw Error(Error::randomnessUnavailable);

    // 2 to 4. Key, seal, assemble. The key is wiped as soon as the file's bytes exist.
    Bytes sealed;
    {
        SecretBytes key = deriveKey(password, salt);
        Bytes combined = platform::aesGcmSeal(
            key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
        sealed.reserve(HEADER_BYTES + salt.size() + combined.size());
        sealed.insert(sealed.end(), config.MAGIC.begin(), config.MAGIC.end());
        sealed.push_back(config.VERSION);
        sealed.insert(sealed.end(), salt.begin(), salt.end());
        sealed.insert(sealed.end(), combined.begin(), combined.end());
    }

    // 5. An over-long token is reported like an unprotected directory, before any is touched.
    if (static_cast<std::int64_t>(sealed.size()) > config.MAX_MASTER_ENC_BYTES ||
        !ensurePrivateDirectory(config.STATE_DIR, PRIVATE_DIRECTORY_MODE) ||
        !ensurePrivateDirectory(config.SECRETS_DIR, PRIVATE_DIRECTORY_MODE)) {
        throw Error(Error::stateDirectoryUnprotected);
    }

    // One provision at a time: what an earlier provision killed halfway left (stage files, and
    // backups, which none keeps once its new file was verified) is removed before this one makes
    // its own, and never while another is using it. The lock ends with the descriptor.
    UniqueFd secrets(sys::open(config.SECRETS_DIR.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!secrets || sys::flock(secrets.get(), LOCK_EX) != 0) throw Error(Error::stateDirectoryUnprotected);
    removeLeftovers(secrets.get(), {STAGE_NAMES, BACKUP_STAGE_NAMES, BACKUP_NAMES}, geteuid());

    // 6. One lower-case UUID names both the stage file and the backup; the backup is written
    // under a name of its own form (another UUID) before it takes its name.
    const std::string uuid = platform::randomUuid(platform::UuidCase::lower);
    const std::string backupName = std::string(BACKUP_NAMES.prefix) + uuid;
    const std::string stagePath = config.SECRETS_DIR + "/" + std::string(STAGE_NAMES.prefix) + uuid;
    const std::string backupPath = config.SECRETS_DIR + "/" + backupName;
    const std::string& masterPath = config.MASTER_ENC;

    // 7. A name that already exists is left alone: nothing of ours was made.
    int stageFd = sys::open(stagePath.c_str(), CREATE_STAGED_READ_WRITE_FLAGS, TOKEN_FILE_MODE);
    if (stageFd < 0) throw Error(Error::stageCreateFailed);
    StageFile stage(stageFd, stagePath);
    bool backupMade = false;
    bool promoted = false;

    // Puts the previous state back after the rename: the previous file (its backup copy, renamed
    // over the new one), or no file at all when there was none.
    auto restorePreviousStore = [&]() -> bool {
        if (backupMade) {
            if (sys::rename(backupPath.c_str(), masterPath.c_str()) != 0) return false;
            backupMade = false;
        } else if (promoted) {
            if (sys::unlink(masterPath.c_str()) != 0 && errno != ENOENT) return false;
        }
        return syncDirectory(config.SECRETS_DIR);
    };

    // 8. The mode is set again although the file was made with it: the umask may have narrowed
    // it, and a parent's default ACL may have been inherited.
    if (sys::fchmod(stage.fd, TOKEN_FILE_MODE) != 0 || !clearExtendedACL(stage.fd) || !writeAll(sealed, stage.fd) ||
        sys::fsync(stage.fd) != 0) {
        throw Error(Error::stageWriteFailed);
    }

    // 9. What would land must already open with the password and give the token.
    if (!stageVerified(stage, token, password)) throw Error(Error::roundTripFailed);

    // 10. The current file is only checked for protection, never opened with a password, so a
    // forgotten old password does not block a new provision. Its backup is a copy of the bytes
    // that passed that check, so MASTER_ENC keeps its single link and opens at every moment.
    struct stat current {};
    if (sys::lstat(masterPath.c_str(), &current) != 0) {
        if (errno != ENOENT) throw Error(Error::existingStoreUnprotected);
    } else {
        std::optional<Bytes> previous = readUnderProtection(masterPath);
        if (!previous) throw Error(Error::existingStoreUnprotected);
        if (!makeBackupCopy(secrets.get(), newTemporaryName(BACKUP_STAGE_NAMES), backupName, *previous,
                            BackupMetadata{std::nullopt, TOKEN_FILE_MODE})) {
            throw Error(Error::backupFailed);
        }
        backupMade = true;
    }

    // 11. Promote: the one operation that changes what MASTER_ENC names.
    if (sys::rename(stagePath.c_str(), masterPath.c_str()) != 0) {
        if (!backupMade) throw Error(Error::promoteFailed);
        if (sys::unlink(backupPath.c_str()) == 0 && syncDirectory(config.SECRETS_DIR)) {
            backupMade = false;
            throw Error(Error::promoteFailed);
        }
        throw Error(Error::backupCleanupFailed);
    }
    stage.exists = false;
    promoted = true;

    // 12. The rename must be durable before the previous file is let go.
    if (!syncDirectory(config.SECRETS_DIR)) {
        throw Error(restorePreviousStore() ? Error::directorySyncFailed : Error::restoreFailed);
    }

    // 13. Read back and open what landed.
    if (!opensToToken(masterPath, token, password)) {
        throw Error(restorePreviousStore() ? Error::finalValidationFailed : Error::restoreFailed);
    }

    // 14. A backup that cannot be removed does not fail the call; the next provision removes it.
    if (backupMade && sys::unlink(backupPath.c_str()) == 0) {
        backupMade = false;
        (void)syncDirectory(config.SECRETS_DIR);
    }
}

}  // namespace sentrel
