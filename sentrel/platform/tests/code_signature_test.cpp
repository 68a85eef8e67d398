/*
 * Exercises a code signature kept as a fixed-size trailer after the code: signCode appends the
 * trailer, and the validators read it back into a CodeSignature, by path, by descriptor, with the
 * whole file's digest, or keeping the code in memory. Helpers build trailers by hand from the
 * layout the format defines, so malformed but correctly signed files can be made and shown
 * refused. Other tests bound how much claimed code a check will read, using files whose code is
 * mostly a hole, and compare code against a known copy instead of hashing it. The rest cover
 * requirement text, anchor key lists, hex keys and key generation.
 */
#include "sentrel/platform/code_signature.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/process.h"

namespace sentrel::platform {
namespace {

using namespace sentrel::testing;
using ByteVector = std::vector<std::uint8_t>;

// One key per process, generated on first use and shared by every test that signs with it; tests
// that need a second signer call generateSigningKey themselves.
const Ed25519PrivateKey& testKey() {
    static const Ed25519PrivateKey key = generateSigningKey();
    return key;
}

// 5000 bytes of i * 7 kept modulo 256 by the cast (i = 37 gives 259, stored as 3), so the code
// varies byte to byte and separate calls give identical code that can be compared.
ByteVector sampleCode() {
    ByteVector code;
    for (int i = 0; i < 5000; ++i) code.push_back(static_cast<std::uint8_t>(i * 7));
    return code;
}

// Written with mode 0755, as an executable image, the bytes passed through unchanged as a
// string_view over the vector.
void writeBytes(const std::string& path, const ByteVector& bytes) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0755);
}

// The hash a validator is expected to report: the SHA-256 of the code alone, cut to its first
// CODE_DIRECTORY_HASH_BYTES bytes; the trailer never enters it.
ByteVector expectedHash(const ByteVector& code) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(code.data(), code.size(), digest);
    return ByteVector(digest, digest + CODE_DIRECTORY_HASH_BYTES);
}

// Builds a trailer from its raw parts and signs the message the format defines, so that tests
// can make trailers the signer itself would never write.
ByteVector craftSigned(const ByteVector& code, const ByteVector& teamField, std::uint64_t storedLength,
                       const std::string& magic = "SNTLSIG1") {
    // The layout written here: team field at 0..64, public key at 64..96, signature at 96..160,
    // code length at 160..168 and magic at 168..176. The team field must hold at least 64 bytes
    // and magic at least 8 characters, since both are copied by fixed length.
    Ed25519PublicKey publicKey = publicKeyOf(testKey());
    ByteVector trailer(SIGNATURE_TRAILER_BYTES, 0);
    std::memcpy(trailer.data(), teamField.data(), 64);
    std::memcpy(trailer.data() + 64, publicKey.data(), 32);
    // The stored length is little-endian: byte 160 + i takes bits 8i to 8i+7, so 5000 (0x1388) is
    // stored as 88 13 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) trailer[160 + i] = static_cast<std::uint8_t>(storedLength >> (8 * i));
    std::memcpy(trailer.data() + 168, magic.data(), 8);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(code.data(), code.size(), digest);
    // A length of 26 keeps the literal's terminating NUL, so the prefix ends in one zero byte, as
    // the independent verifier's script also writes it.
    std::string prefix("sentrel code signature v1", 26);
    // The signed message is the prefix, the full 32-byte SHA-256 of the code, the 64-byte team
    // field and the 8-byte length field; the key, signature and magic bytes are not part of it.
    ByteVector message(prefix.begin(), prefix.end());
    message.insert(message.end(), digest, digest + 32);
    message.insert(message.end(), trailer.begin(), trailer.begin() + 64);
    message.insert(message.end(), trailer.begin() + 160, trailer.begin() + 168);
    // Signs with OpenSSL straight from the raw 32-byte private key, apart from signCode; Ed25519
    // takes the whole message, so no digest is given to EVP_DigestSignInit, and the 64-byte
    // signature is written directly into the trailer at offset 96.
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, testKey().data(), 32);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 64;
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestSign(context, trailer.data() + 96, &length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    // Code first and trailer last, the same shape signCode produces.
    ByteVector file = code;
    file.insert(file.end(), trailer.begin(), trailer.end());
    return file;
}

// A 64-byte team field: the text followed by NUL padding, cut to 64 bytes when the text is longer.
ByteVector teamField(const std::string& text) {
    ByteVector field(64, 0);
    std::memcpy(field.data(), text.data(), std::min<std::size_t>(text.size(), 64));
    return field;
}

// The signed file is the code unchanged plus exactly one trailer, and validation recovers the
// team, the signer's public key and the hash of the code alone.
TEST(CodeSignature, ASignedFileValidatesWithItsTeamKeyAndHash) {
    TempDir tree;
    ByteVector code = sampleCode();
    ByteVector signedFile = signCode(code, "2BUA8C4S2C", testKey());
    ASSERT_EQ(signedFile.size(), code.size() + SIGNATURE_TRAILER_BYTES);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), signedFile.begin()));
    writeBytes(tree / "tool", signedFile);

    auto signature = validatedStaticSignature(tree / "tool");
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->teamIdentifier, "2BUA8C4S2C");
    EXPECT_EQ(signature->signerKey, publicKeyOf(testKey()));
    EXPECT_EQ(signature->codeDirectoryHash, expectedHash(code));
}

// Both ends of what the signer accepts: zero bytes of code, and a team filling all 64 bytes of its
// field so no NUL padding remains.
TEST(CodeSignature, EmptyCodeAndTheLongestTeamAreValid) {
    TempDir tree;
    std::string longest(64, 'T');
    writeBytes(tree / "empty", signCode({}, longest, testKey()));
    auto signature = validatedStaticSignature(tree / "empty");
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->teamIdentifier, longest);
    EXPECT_EQ(signature->codeDirectoryHash, expectedHash({}));
}

// An empty team, a team one byte over the 64-byte field, and a team containing a NUL are each
// rejected with invalid_argument before anything is signed.
TEST(CodeSignature, SigningRefusesTeamsNoTrailerCanHold) {
    for (const std::string& team : {std::string(), std::string(65, 'T'), std::string("AB\0CD", 5)}) {
        EXPECT_THROW((void)signCode(sampleCode(), team, testKey()), std::invalid_argument) << team.size();
    }
}

// The same code under another team and another key gives the same hash but different signer keys,
// showing the hash covers the code only.
TEST(CodeSignature, TheHashIgnoresTheTeamAndTheKey) {
    TempDir tree;
    writeBytes(tree / "a", signCode(sampleCode(), "adhoc", testKey()));
    writeBytes(tree / "b", signCode(sampleCode(), "2BUA8C4S2C", generateSigningKey()));
    auto a = validatedStaticSignature(tree / "a");
    auto b = validatedStaticSignature(tree / "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->codeDirectoryHash, b->codeDirectoryHash);
    EXPECT_NE(a->signerKey, b->signerKey);
}

// A named way to build a bad file; make runs only when its case is checked.
struct Damage {
    const char* name;
    std::function<ByteVector()> make;
};

TEST(CodeSignature, EveryDamagedOrMalformedFileHasNoSignature) {
    const ByteVector code = sampleCode();
    const ByteVector good = signCode(code, "adhoc", testKey());
    // Flips the lowest bit of one byte of the good file, keeping its length, so only that byte's
    // field is damaged.
    auto flipped = [&](std::size_t offset) {
        ByteVector bytes = good;
        bytes[offset] ^= 0x01;
        return bytes;
    };
    // Offset where the trailer starts in good; adding 0, 64, 96, 160 and 168 lands on the first
    // byte of the team, key, signature, length and magic fields.
    const std::size_t trailer = code.size();
    const std::vector<Damage> cases = {
        {"unsigned code", [&] { return code; }},
        {"shorter than a trailer", [&] { return ByteVector(good.end() - 175, good.end()); }},
        {"code byte changed", [&] { return flipped(100); }},
        {"last code byte changed", [&] { return flipped(trailer - 1); }},
        {"team byte changed", [&] { return flipped(trailer + 0); }},
        {"key byte changed", [&] { return flipped(trailer + 64); }},
        {"signature byte changed", [&] { return flipped(trailer + 96); }},
        {"length byte changed", [&] { return flipped(trailer + 160); }},
        {"magic byte changed", [&] { return flipped(trailer + 168); }},
        {"one byte appended", [&] { ByteVector b = good; b.push_back(0); return b; }},
        {"one byte removed before the trailer",
         [&] { ByteVector b = good; b.erase(b.begin()); return b; }},
        {"trailer appended twice", [&] { ByteVector b = good; b.insert(b.end(), good.end() - 176, good.end()); return b; }},
        {"empty team, correctly signed", [&] { return craftSigned(code, teamField(""), code.size()); }},
        {"text after the NUL padding, correctly signed",
         [&] { ByteVector t = teamField("adhoc"); t[10] = 'X'; return craftSigned(code, t, code.size()); }},
        {"length that disagrees with the file, correctly signed",
         [&] { return craftSigned(code, teamField("adhoc"), code.size() - 1); }},
        {"other magic, correctly signed", [&] { return craftSigned(code, teamField("adhoc"), code.size(), "SNTLSIG2"); }},
    };
    // Every case is written to the same path over the last one, so each verdict concerns that
    // case's bytes only.
    TempDir tree;
    for (const Damage& damage : cases) {
        std::string path = tree / "file";
        writeBytes(path, damage.make());
        EXPECT_FALSE(validatedStaticSignature(path).has_value()) << damage.name;
    }
    // The crafting itself is sound: the same recipe with well-formed parts validates.
    writeBytes(tree / "crafted", craftSigned(code, teamField("adhoc"), code.size()));
    EXPECT_TRUE(validatedStaticSignature(tree / "crafted").has_value());
}

// A path that does not exist and a directory both come back as no signature, without throwing.
TEST(CodeSignature, MissingPathsAndDirectoriesHaveNoSignature) {
    TempDir tree;
    EXPECT_FALSE(validatedStaticSignature(tree / "absent").has_value());
    EXPECT_FALSE(validatedStaticSignature(tree.path()).has_value());
}

// The offset is moved to 17 first, so a pass shows validation depends neither on the current
// offset nor leaves it moved.
TEST(CodeSignature, DescriptorValidationLeavesTheOffsetAlone) {
    TempDir tree;
    writeBytes(tree / "tool", signCode(sampleCode(), "adhoc", testKey()));
    UniqueFd fd(open((tree / "tool").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(lseek(fd.get(), 17, SEEK_SET), 17);
    EXPECT_TRUE(validatedDescriptorSignature(fd.get()).has_value());
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 17);
}

// What a descriptor's validation reports it read is the whole file: its size and the SHA-256 of
// every byte, trailer included, so a copy that differs from it in any byte shows; a file that does
// not validate reports nothing.
TEST(CodeSignature, DescriptorValidationReportsTheLengthAndDigestOfTheWholeFile) {
    const ByteVector good = signCode(sampleCode(), "adhoc", testKey());
    const struct {
        const char* name;
        ByteVector bytes;
        bool valid;
    } cases[] = {
        {"a signed file", good, true},
        {"signed under another team", signCode(sampleCode(), "otherteam", testKey()), true},
        {"a code byte changed", [&] { ByteVector b = good; b[100] ^= 1; return b; }(), false},
        {"a byte past the trailer", [&] { ByteVector b = good; b.push_back(0); return b; }(), false},
    };
    TempDir tree;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        writeBytes(tree / "tool", item.bytes);
        UniqueFd fd(open((tree / "tool").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // Invalid cases stop after the verdict; valid ones go on to compare the reported length
        // and digest with the bytes as written.
        std::optional<ValidatedFile> file = validatedDescriptorFile(fd.get());
        ASSERT_EQ(file.has_value(), item.valid);
        if (!file) continue;
        EXPECT_EQ(file->length, item.bytes.size());
        unsigned char whole[SHA256_DIGEST_LENGTH];
        SHA256(item.bytes.data(), item.bytes.size(), whole);
        EXPECT_EQ(ByteVector(file->sha256.begin(), file->sha256.end()), ByteVector(whole, whole + sizeof whole));
        // The signature is the one the plain validation gives.
        std::optional<CodeSignature> plain = validatedDescriptorSignature(fd.get());
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(file->signature.teamIdentifier, plain->teamIdentifier);
        EXPECT_EQ(file->signature.codeDirectoryHash, plain->codeDirectoryHash);
        EXPECT_EQ(file->signature.codeLength, plain->codeLength);
        // After both validations the offset is still 0, where open left it.
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    }
}

// The claimed length comes from the trailer alone and is there only when the trailer is well
// formed enough to name one: the magic, and a length that is the file's size less the trailer.
TEST(ClaimedCodeLength, IsTheTrailersLengthWhenItFitsTheFile) {
    const ByteVector code = sampleCode();
    const ByteVector good = signCode(code, "adhoc", testKey());
    const struct {
        const char* name;
        ByteVector bytes;
        std::optional<std::uint64_t> claimed;
    } cases[] = {
        {"a signed file", good, code.size()},
        {"a signed file with a code byte changed",
         [&] { ByteVector b = good; b[100] ^= 1; return b; }(), code.size()},
        {"unsigned code", code, std::nullopt},
        {"a length that disagrees with the file", craftSigned(code, teamField("adhoc"), code.size() - 1), std::nullopt},
        {"other magic", craftSigned(code, teamField("adhoc"), code.size(), "SNTLSIG2"), std::nullopt},
        {"shorter than a trailer", ByteVector(good.end() - 175, good.end()), std::nullopt},
    };
    TempDir tree;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        writeBytes(tree / "file", item.bytes);
        UniqueFd fd(open((tree / "file").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        // The changed-code row still claims 5000, since the claim comes from the trailer and the
        // file size without the signature; absent and present results are compared as optionals.
        EXPECT_EQ(claimedCodeLength(fd.get()), item.claimed);
    }
}

// A file whose trailer claims another length than the one required is refused from its trailer
// alone; under its own length the same file validates.
TEST(CodeSignature, ARequiredCodeLengthRefusesAnyOtherBeforeReadingTheCode) {
    TempDir tree;
    const ByteVector code = sampleCode();
    writeBytes(tree / "tool", signCode(code, "adhoc", testKey()));
    UniqueFd fd(open((tree / "tool").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // One byte short and one byte over both refuse, though the file is well signed; only the exact
    // length validates, reported back as codeLength.
    EXPECT_FALSE(validatedDescriptorSignature(fd.get(), code.size() - 1).has_value());
    EXPECT_FALSE(validatedDescriptorSignature(fd.get(), code.size() + 1).has_value());
    std::optional<CodeSignature> signature = validatedDescriptorSignature(fd.get(), code.size());
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->codeLength, code.size());

    // A claim of 16 GiB, almost all of it a hole: refused under a small required length with a
    // handful of reads, where hashing it would read every one of those bytes.
    const std::string huge = tree / "huge";
    // 16 << 30 is 17179869184 bytes; the image is written to huge, taking the signed tool as its
    // source.
    writeImageClaimingCodeLength(tree / "tool", huge, std::uint64_t{16} << 30);
    UniqueFd hugeFd(open(huge.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(hugeFd);
    // The claim is read back exactly, so the refusal below comes from the required length, not
    // from a trailer that failed to parse.
    EXPECT_EQ(claimedCodeLength(hugeFd.get()), std::uint64_t{16} << 30);
    EXPECT_FALSE(validatedDescriptorSignature(hugeFd.get(), code.size()).has_value());
}

// The bounds at their edges: the longest code checked, whatever the file holds within its
// length, and the least storage that code beyond the storage-free length needs.
TEST(CodeSignature, TheCheckableCodeLengthEndsAtItsBounds) {
    // The rows show the rules: no length above MAX passes whatever the storage; up to FREE any
    // storage passes, even none; and at MAX the storage must be at least MAX /
    // CLAIMED_BYTES_PER_HELD_BYTE, a byte less failing. The largest value the 8-byte field holds
    // is refused too.
    constexpr std::uint64_t MAX = MAX_SIGNED_CODE_BYTES;
    constexpr std::uint64_t FREE = CODE_BYTES_CHECKED_WHATEVER_STORAGE;
    constexpr std::uint64_t LEAST_HELD_AT_MAX = MAX / CLAIMED_BYTES_PER_HELD_BYTE;
    const struct {
        const char* name;
        std::uint64_t codeLength;
        std::uint64_t storageBytes;
        bool checkable;
    } cases[] = {
        {"the longest code, held whole", MAX, MAX, true},
        {"a byte more, held whole", MAX + 1, MAX + 1, false},
        {"a byte more, with storage to spare", MAX + 1, std::uint64_t{1} << 62, false},
        {"a claim of a terabyte", std::uint64_t{1} << 40, std::uint64_t{1} << 40, false},
        {"the longest claim a trailer holds", UINT64_MAX, UINT64_MAX, false},
        {"code checked whatever it holds, in no storage", FREE, 0, true},
        {"a byte more in no storage", FREE + 1, 0, false},
        {"the longest code in the least storage", MAX, LEAST_HELD_AT_MAX, true},
        {"the longest code in a byte less", MAX, LEAST_HELD_AT_MAX - 1, false},
        {"no code", 0, 0, true},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(isCheckableCodeLength(item.codeLength, item.storageBytes), item.checkable) << item.name;
    }
}

// A file that claims more code than a check reads, by its length or beside its storage, is
// refused by every validation from its trailer and its size alone, at once: hashing the claim
// would read every byte of it (a terabyte of hole, for ever). The time allowed is loose, for a
// busy machine; what matters is that the check ends.
TEST(CodeSignature, AClaimBeyondWhatIsCheckedIsRefusedAtOnce) {
    // The signed tool is the source every claiming image is built from.
    TempDir tree;
    writeBytes(tree / "tool", signCode(sampleCode(), "adhoc", testKey()));
    const struct {
        const char* name;
        std::uint64_t codeLength;
    } cases[] = {
        {"a terabyte", std::uint64_t{1} << 40},
        {"a byte more than the longest code", MAX_SIGNED_CODE_BYTES + 1},
        {"the longest code, almost all of it a hole", MAX_SIGNED_CODE_BYTES},
        {"a byte more than code checked whatever it holds, all but the sample a hole",
         CODE_BYTES_CHECKED_WHATEVER_STORAGE + 1},
    };
    // The limit covers all four validations of a case together, measured on the monotonic
    // steady_clock so a change of wall-clock time cannot fail it.
    constexpr auto LOOSE_LIMIT = std::chrono::seconds(10);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string path = tree / "claiming";
        writeImageClaimingCodeLength(tree / "tool", path, item.codeLength);
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(claimedCodeLength(fd.get()), item.codeLength) << "the trailer's claim itself is read";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(validatedDescriptorSignature(fd.get()).has_value());
        EXPECT_FALSE(validatedDescriptorFile(fd.get()).has_value());
        EXPECT_FALSE(validatedStaticSignature(path).has_value());
        EXPECT_FALSE(validatedCodeOf(path).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, LOOSE_LIMIT);
        // Removed so the next case starts without the previous image at its path.
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// Writes a signed file whose code is dense for its first denseBytes and a hole after them.
void writeWithHole(const std::string& path, const ByteVector& signedFile, std::size_t denseBytes) {
    // Only the first denseBytes are written; the code past them must be zero bytes, since the hole
    // reads back as zeros and the signature covers them.
    writeBytes(path, ByteVector(signedFile.begin(), signedFile.begin() + static_cast<std::ptrdiff_t>(denseBytes)));
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::size_t trailerAt = signedFile.size() - SIGNATURE_TRAILER_BYTES;
    // Extending the file to the trailer's offset leaves the unwritten range as a hole reading as
    // zeros; denseBytes must not exceed that offset, or written code would be cut.
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(trailerAt)), 0);
    // The trailer goes at its own offset, so the file ends exactly where the signed file did.
    ASSERT_EQ(pwrite(fd.get(), signedFile.data() + trailerAt, SIGNATURE_TRAILER_BYTES, static_cast<off_t>(trailerAt)),
              static_cast<ssize_t>(SIGNATURE_TRAILER_BYTES));
}

// The claimed length can be a hole that costs nothing to make: the code kept in memory never
// outgrows what the file holds, and code too large to hold is refused, never an abort.
TEST(CodeSignature, KeptCodeIsBoundedByWhatTheFileHolds) {
    // 64 MiB (67108864 bytes): the sample's 5000 bytes followed by zeros, so a hole after byte
    // 5000 reads as the same code.
    constexpr std::size_t CODE_BYTES = std::size_t{64} << 20;
    ByteVector code = sampleCode();
    code.resize(CODE_BYTES, 0);
    const ByteVector signedFile = signCode(code, "adhoc", testKey());
    TempDir tree;
    writeBytes(tree / "dense", signedFile);
    writeWithHole(tree / "holed", signedFile, 5000);

    const struct {
        const char* name;
        const char* file;
        bool kept;
    } cases[] = {
        {"code the file holds is kept", "dense", true},
        {"code that is mostly a hole is only hashed", "holed", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::optional<std::pair<CodeSignature, KnownCode>> validated = validatedCodeOf(tree / item.file);
        ASSERT_TRUE(validated.has_value());
        EXPECT_EQ(validated->first.codeDirectoryHash, expectedHash(code));
        EXPECT_EQ(validated->first.codeLength, CODE_BYTES);
        // The holed file's kept bytes stay empty: its code is validated by hashing it, not held in
        // memory.
        EXPECT_EQ(validated->second.bytes.size(), item.kept ? CODE_BYTES : 0);
    }
    // A byte longer, the same hole lies beyond the code checked whatever its file holds: refused,
    // though its signature is sound.
    ByteVector longer = code;
    longer.push_back(0);
    // The extra byte is zero too, so the holed file still matches its signature and the refusal
    // comes from its length alone.
    writeWithHole(tree / "holed-longer", signCode(longer, "adhoc", testKey()), 5000);
    EXPECT_FALSE(validatedCodeOf(tree / "holed-longer").has_value());

    // Address space for everything but the code: holding it fails, and the image is refused as
    // unreadable, the failure never escaping.
    enum Outcome { REFUSED, HELD, THREW, NO_LIMIT };
    // The lambda's Outcome is compared as the result's exit code; a terminating signal would mean
    // the process died, as an escaping exception would make it.
    ProcessResult limited = runCaptured([&] {
        // The first field of statm is the process's whole virtual size in pages; that times the
        // page size plus 16 MiB leaves room to run but not to hold another 64 MiB of code.
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
        const rlimit limit{room, room};
        // If the limit cannot be set, NO_LIMIT (3) is returned, failing the check below with its
        // own message.
        if (setrlimit(RLIMIT_AS, &limit) != 0) return int{NO_LIMIT};
        try {
            // HELD (1) means the 64 MiB was held despite the limit; REFUSED (0) is the outcome the
            // check wants.
            return int{validatedCodeOf(tree / "dense").has_value() ? HELD : REFUSED};
        } catch (...) {
            return int{THREW};
        }
    });
    EXPECT_EQ(limited.terminatingSignal, 0) << limited.standardError;
    EXPECT_EQ(limited.exitCode, REFUSED) << "1: held despite the limit, 2: threw, 3: no limit set";
}

// Code compared with a known copy instead of hashed gives the verdict and the hash that hashing
// gives: a difference anywhere (in the first read, after it, in the last byte) is hashed as it
// is, and a file that differs from the known code by one byte and keeps its trailer fails.
TEST(CodeSignature, CodeComparedWithAKnownCopyHasTheVerdictAndHashOfHashingIt) {
    // Longer than one 64 KiB read, so a difference can lie past the first.
    ByteVector code;
    // 200000 bytes of i * 31 + i / 7 modulo 256, long enough for offsets 10, 70000 and the last
    // byte to fall in different reads.
    for (int i = 0; i < 200000; ++i) code.push_back(static_cast<std::uint8_t>(i * 31 + i / 7));
    TempDir tree;
    writeBytes(tree / "known", signCode(code, "adhoc", testKey()));
    std::optional<std::pair<CodeSignature, KnownCode>> known = validatedCodeOf(tree / "known");
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->second.bytes, code);
    EXPECT_EQ(known->first.codeDirectoryHash, expectedHash(code));

    // otherCode changes one byte; resigned signs that other code properly, while damaged changes
    // the same byte in a file whose trailer was signed over the known code.
    auto otherCode = [&](std::size_t at) {
        ByteVector other = code;
        other[at] ^= 0x5a;
        return other;
    };
    auto resigned = [&](std::size_t at) { return signCode(otherCode(at), "adhoc", testKey()); };
    auto damaged = [&](std::size_t at) {
        ByteVector file = signCode(code, "adhoc", testKey());
        file[at] ^= 0x5a;
        return file;
    };
    ByteVector shorter(code.begin(), code.end() - 1);
    const struct {
        const char* name;
        ByteVector file;
        std::optional<ByteVector> hash;
    } cases[] = {
        {"the same code", signCode(code, "adhoc", testKey()), expectedHash(code)},
        {"the same code for another team", signCode(code, "2BUA8C4S2C", testKey()), expectedHash(code)},
        {"other code in the first read", resigned(10), expectedHash(otherCode(10))},
        {"other code past the first read", resigned(70000), expectedHash(otherCode(70000))},
        {"other code in its last byte", resigned(code.size() - 1), expectedHash(otherCode(code.size() - 1))},
        {"shorter code", signCode(shorter, "adhoc", testKey()), expectedHash(shorter)},
        {"a code byte changed under the known trailer", damaged(70000), std::nullopt},
        {"a code byte changed in its last byte", damaged(code.size() - 1), std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        writeBytes(tree / "peer", item.file);
        UniqueFd fd(open((tree / "peer").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        std::optional<CodeSignature> hashed = validatedDescriptorSignature(fd.get());
        // The third argument is the known code to compare against and the second a nullopt for no
        // required length; both calls must agree on verdict, hash, team and length.
        std::optional<CodeSignature> compared = validatedDescriptorSignature(fd.get(), std::nullopt, &known->second);
        ASSERT_EQ(compared.has_value(), item.hash.has_value());
        ASSERT_EQ(hashed.has_value(), item.hash.has_value());
        if (!item.hash) continue;
        EXPECT_EQ(compared->codeDirectoryHash, *item.hash);
        EXPECT_EQ(hashed->codeDirectoryHash, *item.hash);
        EXPECT_EQ(compared->teamIdentifier, hashed->teamIdentifier);
        EXPECT_EQ(compared->codeLength, hashed->codeLength);
    }
}

// An independent implementation of Ed25519 (python3-cryptography) reads the trailer as the
// format documents it, so the layout is what other tools will produce and check.
TEST(CodeSignature, AnIndependentVerifierAcceptsTheTrailer) {
    TempDir tree;
    writeBytes(tree / "tool", signCode(sampleCode(), "2BUA8C4S2C", testKey()));
    const std::string script = R"(
import hashlib, struct, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
data = open(sys.argv[1], 'rb').read()
code, trailer = data[:-176], data[-176:]
assert trailer[168:176] == b'SNTLSIG1'
assert struct.unpack('<Q', trailer[160:168])[0] == len(code)
message = b'sentrel code signature v1\x00' + hashlib.sha256(code).digest() + trailer[0:64] + trailer[160:168]
Ed25519PublicKey.from_public_bytes(trailer[64:96]).verify(trailer[96:160], message)
print(trailer[0:64].rstrip(b'\x00').decode(), trailer[64:96].hex(), hashlib.sha256(code).digest()[:20].hex())
)";
    // python3 runs the script with the file's path as its one argument and a PATH of /usr/bin and
    // /bin; a nonzero exit means an assertion or the Ed25519 verification failed, with Python's
    // message in standardError.
    ProcessResult result = runProgram({"/usr/bin/python3", "-c", script, tree / "tool"}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    auto signature = validatedStaticSignature(tree / "tool");
    ASSERT_TRUE(signature.has_value());
    // The script prints the team with its NUL padding stripped, the key as hex and the first 20
    // bytes of the code's SHA-256 as hex, space-separated, so codeDirectoryHash must be that
    // 20-byte prefix.
    EXPECT_EQ(result.standardOutput,
              "2BUA8C4S2C " + keyHex(signature->signerKey) + " " + lowerHex(signature->codeDirectoryHash) + "\n");
}

// Only the exact prefix followed by one quoted team of 1 to 64 characters names a team; the
// refused rows show a missing or extra quote, an empty or 65-character team, a quote inside it,
// whitespace before or after, no space before the quote, a missing 'generic', CN for OU, and an
// added 'or' clause.
TEST(RequirementTeam, OnlyTheOneFormNamesATeam) {
    const std::string prefix = "anchor apple generic and certificate leaf[subject.OU] = ";
    EXPECT_EQ(requirementTeam(prefix + "\"2BUA8C4S2C\""), "2BUA8C4S2C");
    EXPECT_EQ(requirementTeam(prefix + "\"" + std::string(64, 'T') + "\""), std::string(64, 'T'));
    const std::vector<std::string> refused = {
        "",
        prefix + "2BUA8C4S2C",
        prefix + "\"2BUA8C4S2C",
        prefix + "\"\"",
        prefix + "\"" + std::string(65, 'T') + "\"",
        prefix + "\"2BUA\"8C4S2C\"",
        prefix + "\"2BUA8C4S2C\" ",
        " " + prefix + "\"2BUA8C4S2C\"",
        "anchor apple generic and certificate leaf[subject.OU] =\"2BUA8C4S2C\"",
        "anchor apple and certificate leaf[subject.OU] = \"2BUA8C4S2C\"",
        "anchor apple generic and certificate leaf[subject.CN] = \"2BUA8C4S2C\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"2BUA8C4S2C\" or anchor trusted",
    };
    for (const std::string& text : refused) EXPECT_FALSE(requirementTeam(text).has_value()) << text;
}

// Blank lines and a line of only spaces and tabs are skipped, but whitespace beside a key, a
// carriage return, comments, 63 or 65 digits and uppercase hex each refuse the whole text.
TEST(AnchorKeys, OneLowerCaseHexKeyALineAndNothingElse) {
    const std::string a = keyHex(publicKeyOf(testKey()));
    const std::string b = std::string(63, '0') + "1";
    auto parsed = parseAnchorKeys(a + "\n\n" + b + "\n");
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(keyHex((*parsed)[0]), a);
    EXPECT_EQ(keyHex((*parsed)[1]), b);
    // Empty text is valid and gives a present, empty list, not an absent one.
    EXPECT_EQ(parseAnchorKeys(""), std::vector<Ed25519PublicKey>{});
    EXPECT_EQ(parseAnchorKeys(" \t\n\n")->size(), 0u);
    EXPECT_EQ(parseAnchorKeys(a)->size(), 1u) << "the last line needs no line feed";
    for (const std::string& bad : {a + " \n", " " + a + "\n", a + "\r\n", a + "\n# comment\n", a.substr(1) + "\n",
                                   a + "0\n", a + "\nABCDEF\n"}) {
        EXPECT_FALSE(parseAnchorKeys(bad).has_value()) << bad;
    }
}

// The team must match exactly, case and trailing space included, the signer key must be one of the
// anchors, and a requirement naming no team is never met.
TEST(MeetsRequirement, NeedsTheTeamAndAnAnchorKey) {
    const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"2BUA8C4S2C\"";
    CodeSignature signature;
    signature.teamIdentifier = "2BUA8C4S2C";
    signature.signerKey = publicKeyOf(testKey());
    const std::vector<Ed25519PublicKey> anchors = {publicKeyOf(generateSigningKey()), signature.signerKey};
    EXPECT_TRUE(meetsRequirement(signature, requirement, anchors));
    EXPECT_FALSE(meetsRequirement(signature, requirement, {}));
    EXPECT_FALSE(meetsRequirement(signature, requirement, {anchors[0]}));
    EXPECT_FALSE(meetsRequirement(signature, "anchor apple generic", anchors));
    CodeSignature otherTeam = signature;
    otherTeam.teamIdentifier = "2BUA8C4S2c";
    EXPECT_FALSE(meetsRequirement(otherTeam, requirement, anchors));
    otherTeam.teamIdentifier = "2BUA8C4S2C ";
    EXPECT_FALSE(meetsRequirement(otherTeam, requirement, anchors));
}

TEST(KeyText, RoundTripsAndAcceptsOnlyLowerCaseHexOfTheRightLength) {
    Ed25519PublicKey key = publicKeyOf(testKey());
    std::string text = keyHex(key);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(keyFromHex(text), key);
    EXPECT_FALSE(keyFromHex(std::string(63, '0') + "A").has_value());
    // Text is read in byte order: the last two digits, '0a', become byte 31 with value 10.
    EXPECT_EQ(keyFromHex(std::string(63, '0') + "a").value()[31], 0x0a);
    EXPECT_FALSE(keyFromHex(text.substr(1)).has_value());
    EXPECT_FALSE(keyFromHex(text + "0").has_value());
    EXPECT_FALSE(keyFromHex(text.substr(0, 63) + "g").has_value());
    EXPECT_FALSE(keyFromHex(text.substr(0, 63) + "\n").has_value());
}

// Two generated keys differ, and deriving the public key is deterministic: the same private key
// gives the same public key twice.
TEST(SigningKeys, FreshKeysDifferAndTheirPublicHalfIsStable) {
    Ed25519PrivateKey a = generateSigningKey();
    Ed25519PrivateKey b = generateSigningKey();
    EXPECT_NE(a, b);
    EXPECT_EQ(publicKeyOf(a), publicKeyOf(a));
    EXPECT_NE(publicKeyOf(a), publicKeyOf(b));
}

}  // namespace
}  // namespace sentrel::platform
