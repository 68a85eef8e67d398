// The code-signature layer: Linux has no code-signing service, so signed executables carry a
// trailer of our own (modelled on signed kernel modules) that every byte-for-byte copy keeps.
//
// A signed file is the code bytes followed by a 176-byte trailer (integers little-endian):
//   0..63   team identifier, UTF-8, 1 to 64 bytes, NUL padded, no NUL inside
//   64..95  the signer's Ed25519 public key
//   96..159 Ed25519 signature over: "sentrel code signature v1" NUL, SHA-256(code),
//           the 64 team bytes as stored, the 8 bytes of the code length
//   160..167 code length N (file size - 176)
//   168..175 magic "SNTLSIG1"
// The code-directory hash is the first 20 bytes of SHA-256(code).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel::platform {

inline constexpr std::size_t SIGNATURE_TRAILER_BYTES = 176;
inline constexpr std::size_t CODE_DIRECTORY_HASH_BYTES = 20;
// The trailer's last 8 bytes.
inline constexpr std::string_view SIGNATURE_TRAILER_MAGIC = "SNTLSIG1";

// The most code a signature is checked over, far beyond any real program this layer judges:
// checking hashes every code byte, and a trailer can claim any length at no cost (a hole in a
// file takes no storage), so a longer claim is refused before a byte of code is read.
inline constexpr std::uint64_t MAX_SIGNED_CODE_BYTES = std::uint64_t{1} << 30;
// Code up to this length is checked whatever storage its file holds: hashing that much costs
// little, and some file systems report less storage than a file's bytes take (compression, block
// counts that lag behind a write). Longer code is checked only when its file holds at least one
// byte of storage for every CLAIMED_BYTES_PER_HELD_BYTE it claims, which no real program's file
// falls short of and a file that is mostly a hole does.
inline constexpr std::uint64_t CODE_BYTES_CHECKED_WHATEVER_STORAGE = std::uint64_t{64} << 20;
inline constexpr std::uint64_t CLAIMED_BYTES_PER_HELD_BYTE = 16;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519PrivateKey = std::array<std::uint8_t, 32>;

// What strict validation established about a signed file.
struct CodeSignature {
    std::string teamIdentifier;
    Ed25519PublicKey signerKey{};
    std::vector<std::uint8_t> codeDirectoryHash;
    // N, the number of code bytes the signature covers.
    std::uint64_t codeLength = 0;
};

// Strict validation of the whole file at path, read by path as the platform's static-code
// services do: absent when it is unreadable, unsigned, malformed, claims more code than a check
// reads (isCheckableCodeLength), or the signature fails.
[[nodiscard]] std::optional<CodeSignature> validatedStaticSignature(const std::string& path);

// The code bytes of a validated signed file and their whole SHA-256. A file whose code is the
// same byte for byte has the same hash, so validating it against these needs no hashing.
struct KnownCode {
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 32> sha256{};
};

// The same validation of the file open on descriptor fd, read from offset 0 to its end without
// moving the descriptor's offset: for callers that already opened and checked the file. With
// requiredCodeLength, a file whose trailer claims any other code length is refused before a
// byte of its code is read, which bounds the hashing by that length. With known, code that
// matches known's bytes is compared rather than hashed; the verdict and the hash are the same.
[[nodiscard]] std::optional<CodeSignature> validatedDescriptorSignature(
    int fd, std::optional<std::uint64_t> requiredCodeLength = std::nullopt, const KnownCode* known = nullptr);

// What a validation read through a descriptor: the signature, and the number and SHA-256 of all
// the bytes it read (code and trailer), which are the whole file as it was when it validated. A
// copy made from the same descriptor holds that file exactly when it has as many bytes with the
// same digest.
struct ValidatedFile {
    CodeSignature signature;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 32> sha256{};
};

// validatedDescriptorSignature without a required length or known code, reporting what it read.
[[nodiscard]] std::optional<ValidatedFile> validatedDescriptorFile(int fd);

// validatedStaticSignature, keeping the code bytes it validated and their whole hash.
[[nodiscard]] std::optional<std::pair<CodeSignature, KnownCode>> validatedCodeOf(const std::string& path);

// The code length N that the trailer of the regular file open on fd claims, when the trailer
// ends in the magic and N is the file size less the trailer; read from the trailer alone, at a
// cost that does not depend on N. Absent otherwise. This says nothing about the signature.
[[nodiscard]] std::optional<std::uint64_t> claimedCodeLength(int fd);

// True when code of codeLength bytes, in a file that holds storageBytes bytes of storage, is within
// what a check reads (the bounds above). Every validation here asks this of the trailer's claim
// before it reads a byte of code, and refuses the file otherwise, as an invalid signature.
[[nodiscard]] bool isCheckableCodeLength(std::uint64_t codeLength, std::uint64_t storageBytes);

// The team of the one requirement form the layer understands,
//   anchor apple generic and certificate leaf[subject.OU] = "TEAM"
// absent for any other text (which no signature can meet).
[[nodiscard]] std::optional<std::string> requirementTeam(const std::string& requirement);

// The trusted anchor keys in the anchors file's text: one key a line as 64 lower-case hex
// digits; empty lines (or lines of spaces and tabs only) are ignored. Absent when any other
// line is present, so a damaged file trusts nothing rather than part of itself. Reading the file
// (and its root-owned checks) is the caller's.
[[nodiscard]] std::optional<std::vector<Ed25519PublicKey>> parseAnchorKeys(const std::string& text);

// True when a validated signature meets a requirement: the requirement has the one form above,
// the stored team equals its team, and the signer's key is one of the anchors.
[[nodiscard]] bool meetsRequirement(const CodeSignature& signature, const std::string& requirement,
                                    const std::vector<Ed25519PublicKey>& anchors);

// Signing, for the build's signing tool and for tests: the code bytes followed by their trailer.
// Throws std::invalid_argument for a team that is empty, longer than 64 bytes or holds a NUL,
// and std::runtime_error when the crypto library fails.
[[nodiscard]] std::vector<std::uint8_t> signCode(const std::vector<std::uint8_t>& code,
                                                 const std::string& team,
                                                 const Ed25519PrivateKey& privateKey);
[[nodiscard]] Ed25519PublicKey publicKeyOf(const Ed25519PrivateKey& privateKey);
[[nodiscard]] Ed25519PrivateKey generateSigningKey();

// Bytes as text: two lower-case hexadecimal digits per byte, no separator (the form of keys in
// the anchors file and of code-directory hashes in audit records).
[[nodiscard]] std::string lowerHex(std::span<const std::uint8_t> bytes);

// Keys as text: 64 lower-case hexadecimal digits (the anchors file's line form). Parsing
// accepts exactly that and nothing else.
[[nodiscard]] std::string keyHex(const std::array<std::uint8_t, 32>& key);
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> keyFromHex(const std::string& text);

}  // namespace sentrel::platform
