/*
 * Signs code by appending a fixed-size trailer and validates such files from an open descriptor.
 * The trailer holds a NUL-padded team at offset 0, the signer's Ed25519 public key at 64, the
 * signature at 96, the code length as 8 little-endian bytes at 160 and a magic value at 168. The
 * signature covers the domain prefix, the SHA-256 of the code, the 64 team bytes and the 8 length
 * bytes, but not the key. Validation first trusts nothing but the claimed length from the file's
 * tail, then rereads and rechecks everything from the bytes actually hashed. A signer passes a
 * requirement only if its team matches and its key is one of the anchors.
 */
#include "sentrel/platform/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "sentrel/platform/unique_fd.h"

namespace sentrel::platform {
namespace {

// Trailer field offsets and sizes; together with the 8-byte length at 160 and the magic at 168,
// these fill the SIGNATURE_TRAILER_BYTES trailer, 176 bytes per readSignedFile's comment.
constexpr std::size_t TEAM_BYTES = 64;
constexpr std::size_t KEY_OFFSET = 64;
constexpr std::size_t SIGNATURE_OFFSET = 96;
constexpr std::size_t SIGNATURE_BYTES = 64;
constexpr std::size_t LENGTH_OFFSET = 160;
constexpr std::size_t MAGIC_OFFSET = 168;
// The domain separator includes its terminating NUL: 26 bytes.
constexpr std::string_view MESSAGE_PREFIX{"sentrel code signature v1\0", 26};
// Both the code hash stored in KnownCode and the one computed here are this size, as the
// static_assert below checks.
constexpr std::size_t SHA256_BYTES = 32;

using Sha256 = std::array<std::uint8_t, SHA256_BYTES>;
static_assert(std::tuple_size_v<Sha256> == std::tuple_size_v<decltype(KnownCode::sha256)>);
using Trailer = std::array<std::uint8_t, SIGNATURE_TRAILER_BYTES>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Little-endian: 0x0102 is written as 02 01 00 00 00 00 00 00; getLength reverses it.
void putLength(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t getLength(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// The message is 26 + 32 + 64 + 8 = 130 bytes; the signer key is left out, so it is bound only
// through the anchor check.
std::vector<std::uint8_t> signedMessage(const Sha256& codeHash, const std::uint8_t* teamBytes,
                                        const std::uint8_t* lengthBytes) {
    std::vector<std::uint8_t> message(MESSAGE_PREFIX.begin(), MESSAGE_PREFIX.end());
    message.insert(message.end(), codeHash.begin(), codeHash.end());
    message.insert(message.end(), teamBytes, teamBytes + TEAM_BYTES);
    message.insert(message.end(), lengthBytes, lengthBytes + 8);
    return message;
}

// The team as stored: 1 to 64 bytes, then only NUL padding. Absent when malformed.
std::optional<std::string> storedTeam(const std::uint8_t* teamBytes) {
    // A team of exactly 64 bytes has no NUL, so end is the field's end and the padding check below
    // passes on an empty range.
    const std::uint8_t* end = std::find(teamBytes, teamBytes + TEAM_BYTES, 0);
    if (end == teamBytes) return std::nullopt;
    if (!std::all_of(end, teamBytes + TEAM_BYTES, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    return std::string(teamBytes, end);
}

// Any failure to build the key or context counts as a bad signature rather than an error.
bool verifySignature(const Ed25519PublicKey& key, const std::uint8_t* signature,
                     const std::vector<std::uint8_t>& message) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature, SIGNATURE_BYTES, message.data(), message.size()) == 1;
}

// Retries on EINTR and stops early at end of file, so a short count means the file ended; callers
// compare the count with what they asked for.
ssize_t preadFully(int fd, std::uint8_t* buffer, std::size_t length, off_t offset) {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The bytes of storage the file open on fd occupies. A file's claimed length can be a hole that
// holds nothing, so this, not the length, bounds what reading it may hold in memory.
std::uint64_t bytesHeld(int fd) {
    struct stat status {};
    // A failed fstat reports 0 held bytes, which makes callers treat the file as holding nothing.
    if (fstat(fd, &status) != 0 || status.st_blocks < 0) return 0;
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Also fails when the digest length differs from 32 bytes, so a partly filled hash is never used.
bool finishDigest(EVP_MD_CTX* context, Sha256& hash) {
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context, hash.data(), &length) == 1 && length == hash.size();
}

// Hashes exactly the first codeLength bytes and reads the trailer after them; absent unless
// the descriptor yields exactly codeLength + 176 bytes, so a file that grows or shrinks while
// it is read does not validate. While the code read matches known byte for byte, its hash is
// known's and nothing is hashed; from the first difference on it is hashed, the equal prefix
// from known's copy, so the result is the code's own hash either way. keep, when given,
// receives the code bytes that were hashed, unless the code is longer than the storage the file
// holds (holes read as zeros): then keep is left empty and the code is only hashed. fileHash,
// when given, receives the SHA-256 of every byte read, code and trailer; the code is then always
// hashed, known or not.
std::optional<std::pair<Sha256, Trailer>> readSignedFile(int fd, std::uint64_t codeLength, const KnownCode* known,
                                                         std::vector<std::uint8_t>* keep, Sha256* fileHash) {
    MdCtx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    // The known-copy shortcut is off when the whole file's hash is wanted, since that digest needs
    // every code byte fed to it.
    bool sameAsKnown = known != nullptr && fileHash == nullptr && known->bytes.size() == codeLength;
    std::vector<std::uint8_t> buffer(1 << 16);
    // Its whole length at once: grown chunk by chunk, it would leave a smaller copy behind at each
    // step, each wiped when freed, and end with up to twice the capacity it needs.
    if (keep != nullptr) {
        keep->clear();
        // A sparse file can claim far more than it stores; keeping it would allocate its whole
        // claimed length.
        if (codeLength <= bytesHeld(fd)) {
            keep->reserve(static_cast<std::size_t>(codeLength));
        } else {
            keep = nullptr;
        }
    }
    std::uint64_t offset = 0;
    while (offset < codeLength) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), codeLength - offset));
        ssize_t n = preadFully(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n != static_cast<ssize_t>(want)) return std::nullopt;
        if (sameAsKnown) {
            // Matching chunk: nothing is hashed yet, since the known hash already covers it.
            if (std::memcmp(buffer.data(), known->bytes.data() + offset, want) == 0) {
                offset += want;
                continue;
            }
            sameAsKnown = false;
            // First difference at offset: the known bytes [0, offset) equal what was read, so they
            // stand in for the skipped prefix before this chunk is hashed.
            if (EVP_DigestUpdate(context.get(), known->bytes.data(), static_cast<std::size_t>(offset)) != 1) {
                return std::nullopt;
            }
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), want) != 1) return std::nullopt;
        if (keep != nullptr) keep->insert(keep->end(), buffer.data(), buffer.data() + want);
        offset += want;
    }
    // The whole file's digest goes on from the code's, so the code is hashed once.
    MdCtx fileContext;
    if (fileHash != nullptr) {
        fileContext.reset(EVP_MD_CTX_new());
        // Copies the code's digest state before finishing it, so the file digest continues with
        // the trailer without rehashing the code.
        if (!fileContext || EVP_MD_CTX_copy_ex(fileContext.get(), context.get()) != 1) return std::nullopt;
    }
    Sha256 hash{};
    if (sameAsKnown) {
        hash = known->sha256;
    } else if (!finishDigest(context.get(), hash)) {
        return std::nullopt;
    }
    Trailer trailer{};
    if (preadFully(fd, trailer.data(), trailer.size(), static_cast<off_t>(codeLength)) !=
        static_cast<ssize_t>(trailer.size())) {
        return std::nullopt;
    }
    std::uint8_t extra = 0;
    // The read one byte past the trailer must hit end of file; a file that grew since its size was
    // taken fails here.
    if (preadFully(fd, &extra, 1, static_cast<off_t>(codeLength + trailer.size())) != 0) return std::nullopt;
    if (fileHash != nullptr && (EVP_DigestUpdate(fileContext.get(), trailer.data(), trailer.size()) != 1 ||
                                !finishDigest(fileContext.get(), *fileHash))) {
        return std::nullopt;
    }
    return std::make_pair(hash, trailer);
}

Sha256 sha256Of(const std::vector<std::uint8_t>& bytes) {
    Sha256 hash{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != hash.size()) {
        // Unlike the validation path, signing reports a digest failure by throwing.
        throw std::runtime_error("SHA-256 failed");
    }
    return hash;
}

Pkey privateKeyObject(const Ed25519PrivateKey& privateKey) {
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size()));
    if (!pkey) throw std::runtime_error("cannot load the Ed25519 private key");
    return pkey;
}

}  // namespace

// Reads only the last 16 bytes: the length field then the magic. For a 1,000-byte file the stored
// length must be exactly 824 (1,000 − 176), or nothing is claimed.
std::optional<std::uint64_t> claimedCodeLength(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (status.st_size < static_cast<off_t>(SIGNATURE_TRAILER_BYTES)) return std::nullopt;
    std::uint8_t tail[16];
    if (preadFully(fd, tail, sizeof tail, status.st_size - 16) != static_cast<ssize_t>(sizeof tail)) {
        return std::nullopt;
    }
    if (std::memcmp(tail + 8, SIGNATURE_TRAILER_MAGIC.data(), SIGNATURE_TRAILER_MAGIC.size()) != 0) return std::nullopt;
    std::uint64_t codeLength = getLength(tail);
    if (codeLength != static_cast<std::uint64_t>(status.st_size) - SIGNATURE_TRAILER_BYTES) return std::nullopt;
    return codeLength;
}

// Above MAX_SIGNED_CODE_BYTES nothing is checked; up to CODE_BYTES_CHECKED_WHATEVER_STORAGE
// anything is; in between the file must hold at least codeLength / CLAIMED_BYTES_PER_HELD_BYTE
// bytes of storage, which keeps mostly-hole files from being read at length.
bool isCheckableCodeLength(std::uint64_t codeLength, std::uint64_t storageBytes) {
    if (codeLength > MAX_SIGNED_CODE_BYTES) return false;
    return codeLength <= CODE_BYTES_CHECKED_WHATEVER_STORAGE || storageBytes >= codeLength / CLAIMED_BYTES_PER_HELD_BYTE;
}

namespace {

// Strict validation of the file open on fd; see validatedDescriptorSignature,
// validatedCodeOf and validatedDescriptorFile for known, keep and fileHash.
std::optional<CodeSignature> validateDescriptor(int fd, std::optional<std::uint64_t> requiredCodeLength,
                                                const KnownCode* known, std::vector<std::uint8_t>* keep,
                                                Sha256* wholeHash, Sha256* fileHash = nullptr) {
    // The length claimed from the tail is only a guide for reading; the trailer bytes read later
    // are checked against it again.
    const std::optional<std::uint64_t> claimed = claimedCodeLength(fd);
    if (!claimed || (requiredCodeLength && *claimed != *requiredCodeLength)) return std::nullopt;
    const std::uint64_t codeLength = *claimed;
    if (!isCheckableCodeLength(codeLength, bytesHeld(fd))) return std::nullopt;

    std::optional<std::pair<Sha256, Trailer>> contents;
    try {
        contents = readSignedFile(fd, codeLength, known, keep, fileHash);
    } catch (const std::bad_alloc&) {
        // Code too large to hold is not judged, which refuses it like any unreadable image.
        if (keep != nullptr) std::vector<std::uint8_t>().swap(*keep);
        return std::nullopt;
    }
    if (!contents) return std::nullopt;
    const auto& [codeHash, trailer] = *contents;
    // Rechecks magic and length from the trailer read with the code, since the file may have
    // changed after claimedCodeLength looked at it.
    if (std::memcmp(trailer.data() + MAGIC_OFFSET, SIGNATURE_TRAILER_MAGIC.data(), SIGNATURE_TRAILER_MAGIC.size()) != 0) {
        return std::nullopt;
    }
    if (getLength(trailer.data() + LENGTH_OFFSET) != codeLength) return std::nullopt;
    std::optional<std::string> team = storedTeam(trailer.data());
    if (!team) return std::nullopt;

    CodeSignature signature;
    signature.teamIdentifier = *team;
    std::copy_n(trailer.data() + KEY_OFFSET, signature.signerKey.size(), signature.signerKey.begin());
    std::vector<std::uint8_t> message = signedMessage(codeHash, trailer.data(), trailer.data() + LENGTH_OFFSET);
    if (!verifySignature(signature.signerKey, trailer.data() + SIGNATURE_OFFSET, message)) return std::nullopt;
    // Only the first CODE_DIRECTORY_HASH_BYTES of the code hash are kept as the directory hash;
    // wholeHash, when asked for, gets all 32 bytes.
    signature.codeDirectoryHash.assign(codeHash.begin(), codeHash.begin() + CODE_DIRECTORY_HASH_BYTES);
    signature.codeLength = codeLength;
    if (wholeHash != nullptr) *wholeHash = codeHash;
    return signature;
}

}  // namespace

// With known, a file whose code matches known's bytes is checked without rehashing them.
std::optional<CodeSignature> validatedDescriptorSignature(int fd, std::optional<std::uint64_t> requiredCodeLength,
                                                          const KnownCode* known) {
    return validateDescriptor(fd, requiredCodeLength, known, nullptr, nullptr);
}

// file.sha256 is the hash of the whole file, code and trailer, not the code hash.
std::optional<ValidatedFile> validatedDescriptorFile(int fd) {
    ValidatedFile file;
    std::optional<CodeSignature> signature =
        validateDescriptor(fd, std::nullopt, nullptr, nullptr, nullptr, &file.sha256);
    if (!signature) return std::nullopt;
    file.signature = std::move(*signature);
    // The file's full length, for a caller that compares it with what it later reads.
    file.length = file.signature.codeLength + SIGNATURE_TRAILER_BYTES;
    return file;
}

std::optional<std::pair<CodeSignature, KnownCode>> validatedCodeOf(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or similar; claimedCodeLength then refuses
    // anything but a regular file. O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    KnownCode code;
    // Returns the validated code bytes and their full hash, ready to pass back later as known.
    std::optional<CodeSignature> signature = validateDescriptor(fd.get(), std::nullopt, nullptr, &code.bytes, &code.sha256);
    if (!signature) return std::nullopt;
    return std::make_pair(std::move(*signature), std::move(code));
}

std::optional<CodeSignature> validatedStaticSignature(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    return validatedDescriptorSignature(fd.get());
}

std::optional<std::string> requirementTeam(const std::string& requirement) {
    // The requirement must be exactly this prefix, then the team, then one closing quote and
    // nothing after it.
    constexpr std::string_view PREFIX = "anchor apple generic and certificate leaf[subject.OU] = \"";
    std::string_view text(requirement);
    // The minimum size allows an empty team, which the check below then rejects.
    if (text.size() < PREFIX.size() + 1 || text.substr(0, PREFIX.size()) != PREFIX || text.back() != '"') {
        return std::nullopt;
    }
    std::string_view team = text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1);
    // A team that no trailer could store is met by nothing, like any other malformed text.
    if (team.empty() || team.size() > TEAM_BYTES) return std::nullopt;
    if (team.find('"') != std::string_view::npos || team.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(team);
}

// Keys one per line; lines of only spaces and tabs are skipped. Any other line must be exactly 64
// lowercase hex digits, so trailing spaces or a carriage return make the whole text absent. Empty
// text gives an empty list, not absent.
std::optional<std::vector<Ed25519PublicKey>> parseAnchorKeys(const std::string& text) {
    std::vector<Ed25519PublicKey> keys;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        std::optional<std::array<std::uint8_t, 32>> key = keyFromHex(std::string(line));
        if (!key) return std::nullopt;
        keys.push_back(*key);
    }
    return keys;
}

// An unparsable requirement or an empty anchor list meets nothing.
bool meetsRequirement(const CodeSignature& signature, const std::string& requirement,
                      const std::vector<Ed25519PublicKey>& anchors) {
    std::optional<std::string> team = requirementTeam(requirement);
    if (!team || signature.teamIdentifier != *team) return false;
    return std::find(anchors.begin(), anchors.end(), signature.signerKey) != anchors.end();
}

std::vector<std::uint8_t> signCode(const std::vector<std::uint8_t>& code, const std::string& team,
                                   const Ed25519PrivateKey& privateKey) {
    // The same limits storedTeam enforces on reading, so every signed team reads back unchanged.
    if (team.empty() || team.size() > TEAM_BYTES || team.find('\0') != std::string::npos) {
        throw std::invalid_argument("a team identifier has 1 to 64 bytes and no NUL");
    }
    // Zero-initialised, so the team field is NUL-padded and the signature field starts empty.
    Trailer trailer{};
    std::copy(team.begin(), team.end(), trailer.begin());
    Ed25519PublicKey publicKey = publicKeyOf(privateKey);
    std::copy(publicKey.begin(), publicKey.end(), trailer.begin() + KEY_OFFSET);
    putLength(trailer.data() + LENGTH_OFFSET, code.size());
    std::copy(SIGNATURE_TRAILER_MAGIC.begin(), SIGNATURE_TRAILER_MAGIC.end(), trailer.begin() + MAGIC_OFFSET);

    // The message is built after the team and length are in the trailer, since it reads them from
    // there; the signature then fills the trailer's signature field in place.
    std::vector<std::uint8_t> message = signedMessage(sha256Of(code), trailer.data(), trailer.data() + LENGTH_OFFSET);
    Pkey pkey = privateKeyObject(privateKey);
    MdCtx context(EVP_MD_CTX_new());
    std::size_t signatureLength = SIGNATURE_BYTES;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), trailer.data() + SIGNATURE_OFFSET, &signatureLength, message.data(),
                       message.size()) != 1 ||
        signatureLength != SIGNATURE_BYTES) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    std::vector<std::uint8_t> signedFile;
    signedFile.reserve(code.size() + trailer.size());
    signedFile.insert(signedFile.end(), code.begin(), code.end());
    signedFile.insert(signedFile.end(), trailer.begin(), trailer.end());
    return signedFile;
}

Ed25519PublicKey publicKeyOf(const Ed25519PrivateKey& privateKey) {
    Pkey pkey = privateKeyObject(privateKey);
    Ed25519PublicKey publicKey{};
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
        throw std::runtime_error("cannot derive the Ed25519 public key");
    }
    return publicKey;
}

// The raw key is wiped before throwing, so a failed read leaves no partial key behind.
Ed25519PrivateKey generateSigningKey() {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) throw std::runtime_error("Ed25519 key generation failed");
    Ed25519PrivateKey privateKey{};
    std::size_t length = privateKey.size();
    if (EVP_PKEY_get_raw_private_key(pkey.get(), privateKey.data(), &length) != 1 || length != privateKey.size()) {
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
        throw std::runtime_error("cannot read the generated Ed25519 key");
    }
    return privateKey;
}

std::string lowerHex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // Each byte gives two digits, high nibble first: 0xAB becomes "ab".
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

std::string keyHex(const std::array<std::uint8_t, 32>& key) { return lowerHex(key); }

// Only lowercase digits are accepted, so uppercase hex fails; "0a" gives the byte 10.
std::optional<std::array<std::uint8_t, 32>> keyFromHex(const std::string& text) {
    if (text.size() != 64) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        int high = digit(text[2 * i]);
        int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

}  // namespace sentrel::platform
