// The sealed token file: its byte format, the key derivation, the protected read, opening the
// envelope, and the atomic writer that replaces the file. The token exists on disk only here,
// sealed with AES-256-GCM under a key derived from the user's password.
//
// Layout (no length field, nothing between the fields):
//   offset 0     4 bytes   MAGIC "ZQVM"
//   offset 4     1 byte    VERSION
//   offset 5     32 bytes  salt, fresh for every write
//   offset 37    12 bytes  nonce        (nonce, ciphertext and tag are the cipher's combined form)
//   offset 49    n bytes   ciphertext   (n = file length - 65)
//   offset 49+n  16 bytes  tag
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sentrel/platform/secret_bytes.h"
#include "sentrel/trust/config.h"

namespace sentrel {

inline constexpr std::size_t SEALED_SALT_OFFSET = 5;
inline constexpr std::size_t SEALED_SALT_BYTES = 32;
inline constexpr std::size_t SEALED_COMBINED_OFFSET = SEALED_SALT_OFFSET + SEALED_SALT_BYTES;  // 37
inline constexpr std::size_t SEALED_KEY_BYTES = 32;

// The typed error of the token store. Its text (what()) is the case name, which the command line
// prints after "encrypt failed: ". Only equality and hashing are defined on it.
class SentrelStoreError : public std::exception {
public:
    enum class Case {
        randomnessUnavailable,
        keyDerivationFailed,
        stateDirectoryUnprotected,
        stageCreateFailed,
        stageWriteFailed,
        roundTripFailed,
        existingStoreUnprotected,
        backupFailed,
        promoteFailed,
        directorySyncFailed,
        finalValidationFailed,
        restoreFailed,
        backupCleanupFailed,
        storeUnprotected,
    };
    using enum Case;

    SentrelStoreError(Case errorCase) : case_(errorCase) {}  // NOLINT: a case is an error
    [[nodiscard]] Case errorCase() const { return case_; }
    [[nodiscard]] const char* what() const noexcept override;
    bool operator==(const SentrelStoreError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The case's name, and the case with a given name; one table serves both.
[[nodiscard]] std::string_view storeErrorName(SentrelStoreError::Case errorCase);
[[nodiscard]] std::optional<SentrelStoreError::Case> storeErrorNamed(std::string_view name);

// The header and text errors of decryptEnvelope are platform::PlatformError values in this
// domain with these codes ("bad file header", "not utf8").
inline constexpr std::string_view STORE_ERROR_DOMAIN = "sentrel";
inline constexpr int BAD_FILE_HEADER_CODE = 10;
inline constexpr int NOT_UTF8_CODE = 11;

// The 32-byte AES-256 key for a password and salt, with config.KDF_ROUNDS iterations of
// PBKDF2-HMAC-SHA512. Throws keyDerivationFailed. The password copy is wiped before returning.
[[nodiscard]] SecretBytes deriveKey(std::string_view password, std::span<const std::uint8_t> salt);

// The whole file at `at`, read only when it is a regular file (never through a link) owned by the
// effective user, mode exactly 0600, one link, no extended ACL, of 38 to MAX_MASTER_ENC_BYTES
// bytes, and the object opened is the object examined. Every failure throws storeUnprotected.
// Never writes, moves or repairs anything.
[[nodiscard]] Bytes readProtectedMasterFile(const std::string& at = config.MASTER_ENC);

// ---------------------------------------------------------------------------------------------
// Inspecting the token file without its password
//
// What a user is told when the file could not be opened: whether it is there, passes the
// protected read, and has the size and header of a sealed file. These are the protected read's
// own checks, run in its order; no key is derived and nothing is decrypted, so a file that is
// sound here may still fail to open (a wrong password, an altered byte after the header). One
// exception to that order: a file with an extended ACL is reported as such also when its mode is
// wrong, since an ACL's mask shows as the mode's group bits.
// ---------------------------------------------------------------------------------------------

enum class TokenFileState {
    sound,           // passes every check that needs no password
    missing,         // nothing at the path (or no directory above it)
    notRegularFile,  // a symbolic link, a directory or another kind of file
    unreadable,      // changed while it was examined, or a system call failed
    otherOwner,      // not owned by the effective user
    wrongMode,       // permission bits other than 0600, and no extended ACL
    extraLinks,      // more than one link
    extendedAcl,     // carries an extended ACL, whatever the permission bits (mode tells them)
    truncated,       // too short to hold a header, a nonce and a tag
    tooLarge,        // larger than MAX_MASTER_ENC_BYTES
    badHeader,       // the magic or the version differs
};

struct TokenFileInspection {
    TokenFileState state = TokenFileState::sound;
    // What was found, as far as the checks got: filled in once the file was opened.
    mode_t mode = 0;  // permission bits
    uid_t owner = 0;
    std::uint64_t links = 0;
    std::int64_t size = 0;
};

// The first check that what lies at `at` fails, or sound. Never writes, moves or repairs anything.
[[nodiscard]] TokenFileInspection inspectTokenFile(const std::string& at = config.MASTER_ENC);

// ---------------------------------------------------------------------------------------------

// The token sealed in a file's bytes. Throws PlatformError ("sentrel" 10, "bad file header") for
// 37 bytes or fewer or a wrong magic or version, before any key derivation; keyDerivationFailed;
// platform::CipherError for a combined form too short or failing authentication (wrong password,
// any altered byte from offset 5 on); PlatformError ("sentrel" 11, "not utf8") for a plaintext
// that is not UTF-8. The token wipes itself when the caller lets it go.
[[nodiscard]] SecretBytes decryptEnvelope(std::span<const std::uint8_t> bytes, std::string_view password);

// decryptEnvelope of readProtectedMasterFile at MASTER_ENC; every error propagates unchanged.
[[nodiscard]] SecretBytes decryptFromFile(std::string_view password);

// Seals token under password and puts it at MASTER_ENC. MASTER_ENC is only ever replaced, by one
// rename, with a file that was read back under protection and opened with the password; a
// failure after that puts the previous file back (its backup copy, renamed over the new one). At
// every moment MASTER_ENC holds the previous or the new file, whole, with its one link, so a run
// killed at any step leaves a file that opens; what such a run left beside it (stage files, a
// backup) the next call removes. Calls serialise on a lock of SECRETS_DIR. Throws
// SentrelStoreError (never storeUnprotected) or the cipher's error from sealing.
void encryptToFile(std::string_view token, std::string_view password);

}  // namespace sentrel

template <>
struct std::hash<sentrel::SentrelStoreError> {
    std::size_t operator()(const sentrel::SentrelStoreError& error) const noexcept {
        return std::hash<sentrel::SentrelStoreError::Case>{}(error.errorCase());
    }
};
