/*
 * Wraps libcrypto's EVP calls for random draws, PBKDF2-HMAC-SHA512, AES-256-GCM and streamed
 * SHA-256. Sealing takes its nonce from secureRandomBytes, so the test hook that counts draws can
 * make a seal fail. Seal and open both get their context from keyedContext, and CipherContext
 * frees it on every throw. Each length is checked against INT_MAX before a library call, because
 * those calls take int counts. Sha256Stream keeps a failed flag: once it is set, every later add
 * is skipped and finish gives nothing.
 */
#include "sentrel/platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace sentrel::platform {
namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
// EVP_CIPHER_CTX_free also cleanses the key schedule held inside the context.
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A single process-wide counter of draws. It is reset only by failSecureRandom, and a failAt of 0
// never matches.
struct RandomInjection {
    int count = 0;
    int failAt = 0;
};
RandomInjection randomInjection;

// Called first in every draw, so it counts refused and empty draws too. For example, after
// failSecureRandom(2), the second draw fails, and the third and later draws succeed again because
// count has passed failAt.
bool randomDrawInjected() {
    ++randomInjection.count;
    return randomInjection.failAt != 0 && randomInjection.count == randomInjection.failAt;
}

// The library takes lengths and counts as int, so anything above INT_MAX is refused rather than
// truncated by the cast.
bool fitsInt(std::size_t count) { return count <= static_cast<std::size_t>(INT_MAX); }

// The GCM context for one direction, keyed and with the 12-byte nonce set.
CipherContext keyedContext(bool encrypt, const SecretBytes& key, const std::uint8_t* nonce) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) throw CipherError(CipherFailure::operationFailed);
    int rc = encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    if (rc != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(AES_GCM_NONCE_BYTES), nullptr) != 1) {
        throw CipherError(CipherFailure::operationFailed);
    }
    rc = encrypt ? EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce)
                 : EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce);
    if (rc != 1) throw CipherError(CipherFailure::operationFailed);
    return context;
}

}  // namespace

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    // A context that cannot be made or started sets failed_, so add and finish never touch a null
    // or unstarted context.
    failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::add(std::span<const std::uint8_t> bytes) {
    if (failed_) return;
    failed_ = EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1;
}

std::optional<Sha256Digest> Sha256Stream::finish() {
    // The stream is marked finished before the digest is taken, so a second finish gives nothing
    // even when this one succeeds.
    if (std::exchange(failed_, true)) return std::nullopt;
    Sha256Digest digest{};
    unsigned int length = 0;
    // A digest of any length other than 32 bytes is refused rather than returned partly filled.
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
    return digest;
}

const char* CipherError::what() const noexcept {
    switch (failure_) {
        case CipherFailure::incorrectKeySize: return "incorrectKeySize";
        case CipherFailure::incorrectParameterSize: return "incorrectParameterSize";
        case CipherFailure::authenticationFailure: return "authenticationFailure";
        case CipherFailure::operationFailed: return "operationFailed";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer.
    return "operationFailed";
}

bool secureRandomBytes(std::span<std::uint8_t> buffer) {
    // The hook is asked before the empty case, so an empty draw also counts and can be made to
    // fail.
    if (randomDrawInjected()) return false;
    if (buffer.empty()) return true;
    if (buffer.data() == nullptr || !fitsInt(buffer.size())) return false;
    return RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1;
}

bool pbkdf2HmacSha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t rounds, std::span<std::uint8_t> derivedKey) {
    // rounds is unsigned but the library takes an int, hence the INT_MAX bound; zero rounds is
    // refused here.
    if (!fitsInt(password.size()) || !fitsInt(salt.size()) || !fitsInt(derivedKey.size()) || rounds == 0 ||
        rounds > static_cast<std::uint32_t>(INT_MAX)) {
        return false;
    }
    // An empty span may carry no storage; the library takes "" for zero bytes of password or salt.
    static const unsigned char nothing[1] = {0};
    const char* passwordBytes = password.empty() ? reinterpret_cast<const char*>(nothing)
                                                 : reinterpret_cast<const char*>(password.data());
    const unsigned char* saltBytes = salt.empty() ? nothing : salt.data();
    return PKCS5_PBKDF2_HMAC(passwordBytes, static_cast<int>(password.size()), saltBytes,
                             static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha512(),
                             static_cast<int>(derivedKey.size()), derivedKey.data()) == 1;
}

std::vector<std::uint8_t> aesGcmSeal(const SecretBytes& key, std::span<const std::uint8_t> plaintext) {
    if (key.size() != AES_256_KEY_BYTES) throw CipherError(CipherFailure::incorrectKeySize);
    if (!fitsInt(plaintext.size())) throw CipherError(CipherFailure::operationFailed);

    // The combined layout in one buffer. For example, 5 bytes of plaintext give 12 + 5 + 16 = 33
    // bytes, with the ciphertext at offset 12 and the tag at offset 17.
    std::vector<std::uint8_t> combined(AES_GCM_NONCE_BYTES + plaintext.size() + AES_GCM_TAG_BYTES, 0);
    std::uint8_t* nonce = combined.data();
    std::uint8_t* ciphertext = nonce + AES_GCM_NONCE_BYTES;
    std::uint8_t* tag = ciphertext + plaintext.size();
    // Every seal draws a fresh nonce, and a failed draw throws before the key is used.
    if (!secureRandomBytes(std::span<std::uint8_t>(nonce, AES_GCM_NONCE_BYTES))) {
        throw CipherError(CipherFailure::operationFailed);
    }

    CipherContext context = keyedContext(true, key, nonce);
    int produced = 0;
    // An update with no output buffer would be taken as additional data; an empty plaintext
    // needs no update at all.
    if (!plaintext.empty() && (EVP_EncryptUpdate(context.get(), ciphertext, &produced, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) != 1 ||
                               static_cast<std::size_t>(produced) != plaintext.size())) {
        throw CipherError(CipherFailure::operationFailed);
    }
    int finalProduced = 0;
    // GCM writes no bytes at finalisation, so any finalProduced other than 0 is treated as
    // failure. The tag is read only after finalisation, when it covers all the ciphertext.
    if (EVP_EncryptFinal_ex(context.get(), ciphertext + produced, &finalProduced) != 1 || finalProduced != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AES_GCM_TAG_BYTES), tag) != 1) {
        throw CipherError(CipherFailure::operationFailed);
    }
    return combined;
}

SecretBytes aesGcmOpen(const SecretBytes& key, std::span<const std::uint8_t> combined) {
    if (key.size() != AES_256_KEY_BYTES) throw CipherError(CipherFailure::incorrectKeySize);
    // The library would take a short tag as given; the length is ours to check.
    if (combined.size() < AES_GCM_NONCE_BYTES + AES_GCM_TAG_BYTES) {
        throw CipherError(CipherFailure::incorrectParameterSize);
    }
    // For example, a combined form of 33 bytes leaves 33 - 12 - 16 = 5 bytes of ciphertext.
    std::size_t ciphertextSize = combined.size() - AES_GCM_NONCE_BYTES - AES_GCM_TAG_BYTES;
    if (!fitsInt(ciphertextSize)) throw CipherError(CipherFailure::operationFailed);
    const std::uint8_t* nonce = combined.data();
    const std::uint8_t* ciphertext = nonce + AES_GCM_NONCE_BYTES;
    // The library takes the expected tag through a non-const pointer but only reads it.
    std::uint8_t tag[AES_GCM_TAG_BYTES];
    std::copy(ciphertext + ciphertextSize, ciphertext + ciphertextSize + AES_GCM_TAG_BYTES, tag);

    CipherContext context = keyedContext(false, key, nonce);
    SecretBytes plaintext(ciphertextSize);
    int produced = 0;
    if (ciphertextSize > 0 && (EVP_DecryptUpdate(context.get(), plaintext.data(), &produced, ciphertext,
                                                 static_cast<int>(ciphertextSize)) != 1 ||
                               static_cast<std::size_t>(produced) != ciphertextSize)) {
        throw CipherError(CipherFailure::operationFailed);
    }
    // The expected tag must be set before finalisation, which compares it against the computed
    // tag.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(AES_GCM_TAG_BYTES), tag) != 1) {
        throw CipherError(CipherFailure::operationFailed);
    }
    int finalProduced = 0;
    std::uint8_t unused[1];
    // With no ciphertext, plaintext may hold no storage, so finalisation is given a one-byte local
    // buffer to write into instead.
    std::uint8_t* end = ciphertextSize > 0 ? plaintext.data() + produced : unused;
    if (EVP_DecryptFinal_ex(context.get(), end, &finalProduced) != 1) {
        // plaintext wipes itself on the way out: unauthenticated bytes are never handed on.
        throw CipherError(CipherFailure::authenticationFailure);
    }
    return plaintext;
}

}  // namespace sentrel::platform

namespace sentrel::testing_hooks {

// Resets the count to 0, so the nth draw is counted from this call.
void failSecureRandom(int nth) { platform::randomInjection = {0, nth}; }

}  // namespace sentrel::testing_hooks
