// The platform's cryptography as the token store needs it: secure random bytes, PBKDF2 with
// HMAC-SHA512, and AES-256-GCM sealing and opening without additional data. Keys and plaintexts
// live in SecretBytes, so no copy of them outlives its use. Also SHA-256 over bytes that arrive
// piece by piece, for copies that must show they hold what was checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "sentrel/platform/secret_bytes.h"

// libcrypto's digest context (EVP_MD_CTX), named here without its headers.
struct evp_md_ctx_st;

namespace sentrel::platform {

inline constexpr std::size_t AES_256_KEY_BYTES = 32;
inline constexpr std::size_t AES_GCM_NONCE_BYTES = 12;
inline constexpr std::size_t AES_GCM_TAG_BYTES = 16;

// Why the cipher refused. Callers of the token store do not tell these apart; tests do.
enum class CipherFailure {
    incorrectKeySize,        // the key is not 32 bytes
    incorrectParameterSize,  // a combined form shorter than nonce plus tag
    authenticationFailure,   // wrong key, or any altered byte of nonce, ciphertext or tag
    operationFailed,         // the library itself failed (allocation, random nonce, oversized input)
};

// The cipher's own error, passed through unchanged by the token store. Its text is the name of
// its failure ("authenticationFailure").
class CipherError : public std::exception {
public:
    explicit CipherError(CipherFailure failure) : failure_(failure) {}
    [[nodiscard]] CipherFailure failure() const { return failure_; }
    [[nodiscard]] const char* what() const noexcept override;

private:
    CipherFailure failure_;
};

// Fills the buffer from the system's secure random generator; false when it cannot.
[[nodiscard]] bool secureRandomBytes(std::span<std::uint8_t> buffer);

// PBKDF2 with HMAC-SHA512 into the whole of derivedKey; false when the library refuses (for
// example zero rounds, or counts beyond what it can take).
[[nodiscard]] bool pbkdf2HmacSha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                    std::uint32_t rounds, std::span<std::uint8_t> derivedKey);

// Seals plaintext under a 32-byte key with a fresh random nonce; returns the combined form:
// nonce, ciphertext (as long as the plaintext), tag. Throws CipherError.
[[nodiscard]] std::vector<std::uint8_t> aesGcmSeal(const SecretBytes& key,
                                                 std::span<const std::uint8_t> plaintext);

// Opens a combined form sealed by aesGcmSeal; the plaintext is returned only when the tag
// authenticates. Throws CipherError; nothing decrypted survives a failure.
[[nodiscard]] SecretBytes aesGcmOpen(const SecretBytes& key, std::span<const std::uint8_t> combined);

inline constexpr std::size_t SHA256_BYTES = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_BYTES>;

// SHA-256 of everything added, in order. A failure of the library at any step (the context
// cannot be made included) makes finish give nothing, so a caller never compares against a
// digest of part of its bytes.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void add(std::span<const std::uint8_t> bytes);
    // The digest of all bytes added; absent when the library failed. Ends the stream: a later add
    // or finish gives nothing.
    [[nodiscard]] std::optional<Sha256Digest> finish();

private:
    evp_md_ctx_st* context_ = nullptr;
    bool failed_ = false;
};

}  // namespace sentrel::platform

namespace sentrel::testing_hooks {

// From now on, the nth draw (1-based) from the secure random generator fails; 0 clears it.
// Counting starts at this call. The broker is single-threaded; tests set it before the call.
void failSecureRandom(int nth);

}  // namespace sentrel::testing_hooks
