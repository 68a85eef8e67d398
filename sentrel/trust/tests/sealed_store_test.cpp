// The sealed token file as it is read and opened: the fixed vectors made outside our code, the
// key derivation, the envelope's header and authentication, the store's error names, and the
// protected read and the inspection without a password (size, mode, owner, extended ACL, a file
// swapped during the open). Every file here is laid down by the test itself, never by our writer;
// seal_test.cpp tests that writer, encryptToFile: what a provision leaves on disk and what a
// failed one puts back.
#include "sentrel/trust/sealed_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <unordered_set>

#include "sentrel/platform/crypto.h"
#include "sentrel/platform/platform_error.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// Rounds small enough for fast tests; the fixed "token" vector keeps the production count.
constexpr std::uint32_t FAST_ROUNDS = 16;

// One line of vectors/sealed_vectors.txt, made by make_sealed_vectors.py from the documented
// layout with python3-cryptography, never by our writer.
struct SealedVector {
    std::string name;
    std::uint32_t rounds = 0;
    std::string password;
    std::string plaintext;
    std::string file;
};

std::string fromHex(const std::string& hex) {
    if (hex == "-") return {};
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

SealedVector vectorNamed(const std::string& name) {
    std::ifstream in(std::string(SENTREL_SOURCE_DIR) + "/sentrel/trust/tests/vectors/sealed_vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        SealedVector vector;
        std::string password, plaintext, file;
        fields >> vector.name >> vector.rounds >> password >> plaintext >> file;
        if (vector.name != name) continue;
        vector.password = fromHex(password);
        vector.plaintext = fromHex(plaintext);
        vector.file = fromHex(file);
        return vector;
    }
    ADD_FAILURE() << "no sealed vector named " << name;
    return {};
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A header that passes every check of the envelope, padded with zeros to size bytes.
std::string wellHeadedFile(std::size_t size) {
    std::string bytes = std::string("ZQVM") + '\x01';
    bytes.resize(size, '\0');
    return bytes;
}

std::optional<SentrelStoreError> storeErrorOf(const std::function<void()>& body) {
    return raisedBy<SentrelStoreError>(body);
}

std::optional<platform::CipherFailure> cipherFailureOf(const std::function<void()>& body) {
    std::optional<platform::CipherError> error = raisedBy<platform::CipherError>(body);
    return error ? std::optional(error->failure()) : std::nullopt;
}

void expectBadFileHeader(const std::function<void()>& body) {
    auto error = raisedBy<platform::PlatformError>(body);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "sentrel");
    EXPECT_EQ(error->code(), 10);
    EXPECT_EQ(error->description(), "bad file header");
}

// A home with its private state and secrets directories, and the configuration pointed at it.
class SealedStoreTest : public ::testing::Test {
protected:
    SealedStoreTest() : scoped_(configured(tree_)) {
        makeDirectory(config.HOME, 0755);
        makeDirectory(config.STATE_DIR, 0700);
        makeDirectory(config.SECRETS_DIR, 0700);
    }

    static Configuration configured(const TempDir& tree) {
        Configuration c = configurationUnder(tree.path(), tree / "home");
        c.KDF_ROUNDS = FAST_ROUNDS;
        return c;
    }

    void placeToken(const std::string& bytes, mode_t mode = 0600) { writeFile(config.MASTER_ENC, bytes, mode); }

    TempDir tree_;
    ScopedConfiguration scoped_;
};

TEST(SentrelStoreErrorNames, AreTheCaseNamesInDeclarationOrder) {
    const char* expected[] = {
        "randomnessUnavailable", "keyDerivationFailed",   "stateDirectoryUnprotected", "stageCreateFailed",
        "stageWriteFailed",      "roundTripFailed",       "existingStoreUnprotected",  "backupFailed",
        "promoteFailed",         "directorySyncFailed",   "finalValidationFailed",     "restoreFailed",
        "backupCleanupFailed",   "storeUnprotected",
    };
    std::unordered_set<SentrelStoreError> seen;
    for (int index = 0; index < 14; ++index) {
        auto errorCase = static_cast<SentrelStoreError::Case>(index);
        SentrelStoreError error(errorCase);
        EXPECT_STREQ(error.what(), expected[index]);
        EXPECT_EQ(storeErrorNamed(expected[index]), errorCase);
        seen.insert(error);
    }
    EXPECT_EQ(seen.size(), 14u);
    EXPECT_EQ(storeErrorNamed("StoreUnprotected"), std::nullopt);
}

// Made outside our code, at the production round count: a layout or round-count error shared by
// our writer and reader would make this fail where a round trip would still pass.
TEST_F(SealedStoreTest, AFixedVectorOpensWithItsPasswordAtTheProductionRoundCount) {
    SealedVector vector = vectorNamed("token");
    ASSERT_EQ(vector.rounds, 600000u);
    config.KDF_ROUNDS = fixedConfiguration(config.HOME).KDF_ROUNDS;
    placeToken(vector.file);

    SecretBytes token = decryptFromFile(vector.password);

    EXPECT_EQ(token.view(), vector.plaintext);
}

TEST_F(SealedStoreTest, AFixedVectorDoesNotOpenUnderAnotherRoundCount) {
    SealedVector vector = vectorNamed("empty_token");
    config.KDF_ROUNDS = vector.rounds + 1;
    EXPECT_EQ(cipherFailureOf([&] { (void)decryptEnvelope(bytesOf(vector.file), vector.password); }),
              platform::CipherFailure::authenticationFailure);
}

TEST_F(SealedStoreTest, AnEmptyTokenSealedIn65BytesOpensToEmptyText) {
    SealedVector vector = vectorNamed("empty_token");
    ASSERT_EQ(vector.file.size(), 65u);
    config.KDF_ROUNDS = vector.rounds;
    placeToken(vector.file);

    EXPECT_EQ(readProtectedMasterFile().size(), 65u);
    EXPECT_TRUE(decryptFromFile(vector.password).empty());
}

TEST_F(SealedStoreTest, ANonAsciiPasswordIsDerivedFromItsUtf8BytesAndATokenMayHoldNul) {
    SealedVector vector = vectorNamed("non_ascii_password");
    config.KDF_ROUNDS = vector.rounds;
    EXPECT_EQ(decryptEnvelope(bytesOf(vector.file), vector.password).view(), vector.plaintext);
}

class NotUtf8Plaintext : public SealedStoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NotUtf8Plaintext, RaisesNotUtf8) {
    SealedVector vector = vectorNamed(GetParam());
    config.KDF_ROUNDS = vector.rounds;
    auto error = raisedBy<platform::PlatformError>([&] { (void)decryptEnvelope(bytesOf(vector.file), vector.password); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "sentrel");
    EXPECT_EQ(error->code(), 11);
    EXPECT_EQ(error->description(), "not utf8");
}

INSTANTIATE_TEST_SUITE_P(Vectors, NotUtf8Plaintext,
                         ::testing::Values("not_utf8_truncated", "not_utf8_surrogate", "not_utf8_overlong"),
                         [](const ::testing::TestParamInfo<const char*>& vector) { return std::string(vector.param); });

TEST_F(SealedStoreTest, AWrongPasswordFailsAuthenticationNotTheHeader) {
    SealedVector vector = vectorNamed("empty_token");
    config.KDF_ROUNDS = vector.rounds;
    EXPECT_EQ(cipherFailureOf([&] { (void)decryptEnvelope(bytesOf(vector.file), "P"); }),
              platform::CipherFailure::authenticationFailure);
}

// Every byte from the salt on is bound to the tag: the salt through the key, the rest directly.
TEST_F(SealedStoreTest, OneFlippedBitInSaltNonceCiphertextOrTagFailsAuthentication) {
    SealedVector vector = vectorNamed("non_ascii_password");
    config.KDF_ROUNDS = vector.rounds;
    const std::size_t last = vector.file.size() - 1;
    const std::pair<const char*, std::size_t> offsets[] = {
        {"first salt byte", 5}, {"last salt byte", 36},  {"first nonce byte", 37}, {"last nonce byte", 48},
        {"ciphertext", 49},     {"first tag byte", last - 15}, {"last tag byte", last},
    };
    for (const auto& [where, offset] : offsets) {
        std::string altered = vector.file;
        altered[offset] = static_cast<char>(altered[offset] ^ 0x01);
        EXPECT_EQ(cipherFailureOf([&] { (void)decryptEnvelope(bytesOf(altered), vector.password); }),
                  platform::CipherFailure::authenticationFailure)
            << where;
    }
}

// Zero rounds make any key derivation fail, so a header error here proves it came first.
TEST_F(SealedStoreTest, ABadMagicOrVersionIsRefusedBeforeAnyKeyDerivation) {
    SealedVector vector = vectorNamed("empty_token");
    config.KDF_ROUNDS = 0;
    const std::pair<std::size_t, char> changes[] = {{0, 'z'}, {3, 'N'}, {0, '\xff'}, {4, '\x02'}, {4, '\x00'}};
    for (const auto& [offset, value] : changes) {
        std::string altered = vector.file;
        altered[offset] = value;
        expectBadFileHeader([&] { (void)decryptEnvelope(bytesOf(altered), vector.password); });
    }
    EXPECT_EQ(storeErrorOf([&] { (void)decryptEnvelope(bytesOf(vector.file), vector.password); }),
              SentrelStoreError::keyDerivationFailed);
}

TEST_F(SealedStoreTest, BytesOf37OrFewerAreABadHeader) {
    for (std::size_t size : {0u, 5u, 37u}) {
        std::string bytes = wellHeadedFile(size);
        expectBadFileHeader([&] { (void)decryptEnvelope(bytesOf(bytes), "p"); });
    }
}

// 38 to 64 bytes pass the read and the header; what follows the salt is shorter than nonce plus
// tag, which the cipher must refuse rather than read past the end.
TEST_F(SealedStoreTest, A38Or64ByteFilePassesTheReadAndHeaderAndFailsInTheCipher) {
    for (std::size_t size : {38u, 64u}) {
        placeToken(wellHeadedFile(size));
        Bytes bytes = readProtectedMasterFile();
        EXPECT_EQ(bytes.size(), size);
        EXPECT_EQ(cipherFailureOf([&] { (void)decryptFromFile("p"); }), platform::CipherFailure::incorrectParameterSize)
            << size << " bytes";
    }
}

TEST_F(SealedStoreTest, TheProtectedReadTakesFiles38To1048576BytesLong) {
    const std::pair<std::size_t, bool> sizes[] = {
        {0, false}, {37, false}, {38, true}, {65, true}, {1048576, true}, {1048577, false},
    };
    for (const auto& [size, accepted] : sizes) {
        placeToken(wellHeadedFile(size));
        auto error = storeErrorOf([&] { EXPECT_EQ(readProtectedMasterFile().size(), size); });
        if (accepted) {
            EXPECT_EQ(error, std::nullopt) << size << " bytes";
        } else {
            EXPECT_EQ(error, SentrelStoreError::storeUnprotected) << size << " bytes";
        }
    }
}

TEST_F(SealedStoreTest, TheProtectedReadReturnsTheFileExactly) {
    SealedVector vector = vectorNamed("non_ascii_password");
    placeToken(vector.file);
    Bytes bytes = readProtectedMasterFile(config.MASTER_ENC);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), vector.file);
}

TEST_F(SealedStoreTest, OnlyMode0600Passes) {
    SealedVector vector = vectorNamed("empty_token");
    for (mode_t mode : {0400, 0640, 0700, 0644, 0660, 0606, 0601, 0200}) {
        placeToken(vector.file, mode);
        EXPECT_EQ(storeErrorOf([] { (void)readProtectedMasterFile(); }), SentrelStoreError::storeUnprotected)
            << std::oct << mode;
    }
}

struct Unprotected {
    const char* name;
    std::function<void(const std::string& master, const std::string& wellFormed)> arrange;
    TokenFileState inspected;  // what the inspection without a password names
};

void PrintTo(const Unprotected& arrangement, std::ostream* out) { *out << arrangement.name; }

class UnprotectedTokenFile : public SealedStoreTest, public ::testing::WithParamInterface<Unprotected> {};

// Each arrangement leaves a well-formed file that opens with its password at a path of its own,
// and spoils only one protection of what lies at MASTER_ENC.
TEST_P(UnprotectedTokenFile, IsRefusedAndLeftAsItWas) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    SealedVector vector = vectorNamed("empty_token");
    config.KDF_ROUNDS = vector.rounds;
    const std::string wellFormed = config.SECRETS_DIR + "/elsewhere";
    writeFile(wellFormed, vector.file, 0600);
    GetParam().arrange(config.MASTER_ENC, wellFormed);
    struct stat before {};
    bool present = lstat(config.MASTER_ENC.c_str(), &before) == 0;

    EXPECT_EQ(storeErrorOf([] { (void)readProtectedMasterFile(); }), SentrelStoreError::storeUnprotected);
    EXPECT_EQ(storeErrorOf([&] { (void)decryptFromFile(vector.password); }), SentrelStoreError::storeUnprotected);
    EXPECT_EQ(inspectTokenFile().state, GetParam().inspected);

    struct stat after {};
    EXPECT_EQ(lstat(config.MASTER_ENC.c_str(), &after) == 0, present);
    if (present) {
        EXPECT_TRUE(sameFile(before, after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_uid, after.st_uid);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arrangements, UnprotectedTokenFile,
    ::testing::Values(
        Unprotected{"missing", [](const std::string&, const std::string&) {}, TokenFileState::missing},
        Unprotected{"symbolic_link_to_a_good_file",
                    [](const std::string& master, const std::string& good) {
                        ASSERT_EQ(symlink(good.c_str(), master.c_str()), 0);
                    },
                    TokenFileState::notRegularFile},
        Unprotected{"second_hard_link",
                    [](const std::string& master, const std::string& good) {
                        ASSERT_EQ(link(good.c_str(), master.c_str()), 0);
                    },
                    TokenFileState::extraLinks},
        Unprotected{"directory", [](const std::string& master, const std::string&) { makeDirectory(master, 0600); },
                    TokenFileState::notRegularFile},
        Unprotected{"another_owner",
                    [](const std::string& master, const std::string& good) {
                        writeFile(master, readFile(good), 0600);
                        setOwner(master, OTHER_UID, OTHER_GID);
                    },
                    TokenFileState::otherOwner},
        Unprotected{"another_owner_and_loose_mode",
                    [](const std::string& master, const std::string& good) {
                        writeFile(master, readFile(good), 0644);
                        setOwner(master, OTHER_UID, OTHER_GID);
                    },
                    TokenFileState::otherOwner},
        // The entry widens the group class to the ACL mask; putting the mode back to 0600 empties
        // the mask, so only the ACL itself is left to refuse the file.
        Unprotected{"extended_acl",
                    [](const std::string& master, const std::string& good) {
                        writeFile(master, readFile(good), 0600);
                        addUserAclEntry(master, OTHER_UID);
                        setMode(master, 0600);
                        struct stat status {};
                        ASSERT_EQ(lstat(master.c_str(), &status), 0);
                        ASSERT_EQ(status.st_mode & 0777, 0600u);
                    },
                    TokenFileState::extendedAcl},
        // The entry's mask reads as group bits (0640): the ACL is what the inspection names.
        Unprotected{"extended_acl_with_its_mask_in_the_mode",
                    [](const std::string& master, const std::string& good) {
                        writeFile(master, readFile(good), 0600);
                        addUserAclEntry(master, OTHER_UID);
                        ASSERT_EQ(modeOf(master), 0640u);
                    },
                    TokenFileState::extendedAcl}),
    [](const ::testing::TestParamInfo<Unprotected>& param) { return std::string(param.param.name); });

// The size and header a sealed file must have, judged without a password: the protected read's
// own size limits, then the smallest file the format allows (an empty token) and the header.
TEST_F(SealedStoreTest, InspectionNamesTheSizeOrHeaderThatNoPasswordCouldOpen) {
    struct SizeCase {
        const char* name;
        std::string bytes;
        mode_t mode;
        TokenFileState expected;
    };
    std::string badMagic = wellHeadedFile(100);
    badMagic[0] = 'X';
    std::string laterVersion = wellHeadedFile(100);
    laterVersion[4] = '\x02';
    const std::vector<SizeCase> cases = {
        {"empty_token_vector", vectorNamed("empty_token").file, 0600, TokenFileState::sound},
        {"empty_file", "", 0600, TokenFileState::truncated},
        {"37_bytes", wellHeadedFile(37), 0600, TokenFileState::truncated},
        {"38_bytes", wellHeadedFile(38), 0600, TokenFileState::truncated},
        {"64_bytes", wellHeadedFile(64), 0600, TokenFileState::truncated},
        {"65_bytes", wellHeadedFile(65), 0600, TokenFileState::sound},
        {"largest", wellHeadedFile(1048576), 0600, TokenFileState::sound},
        {"one_byte_too_large", wellHeadedFile(1048577), 0600, TokenFileState::tooLarge},
        {"bad_magic", badMagic, 0600, TokenFileState::badHeader},
        {"later_version", laterVersion, 0600, TokenFileState::badHeader},
        {"mode_0644", vectorNamed("empty_token").file, 0644, TokenFileState::wrongMode},
        {"mode_0400", vectorNamed("empty_token").file, 0400, TokenFileState::wrongMode},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        placeToken(c.bytes, c.mode);
        const TokenFileInspection found = inspectTokenFile();
        EXPECT_EQ(found.state, c.expected);
        EXPECT_EQ(found.size, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(found.mode, c.mode);
        EXPECT_EQ(found.links, 1u);
        EXPECT_EQ(readFile(config.MASTER_ENC), c.bytes) << "inspection changes nothing";
        ASSERT_EQ(unlink(config.MASTER_ENC.c_str()), 0);
    }
}

// The path is swapped for another good file while the open waits: the opened file passes every
// check on its own (one link, mode, owner, size), so only the second lstat shows that the path
// no longer names it.
TEST_F(SealedStoreTest, AFileSwappedAtTheMomentOfTheOpenIsRefused) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    SealedVector vector = vectorNamed("empty_token");
    config.KDF_ROUNDS = vector.rounds;
    placeToken(vector.file);
    const std::string replacement = config.SECRETS_DIR + "/replacement";
    writeFile(replacement, vector.file, 0600);
    {
        // The opened file is moved aside rather than replaced, so it keeps its single link.
        ActOnOpen swap(config.MASTER_ENC, 1, [&] {
            ASSERT_EQ(rename(config.MASTER_ENC.c_str(), (config.SECRETS_DIR + "/aside").c_str()), 0);
            ASSERT_EQ(rename(replacement.c_str(), config.MASTER_ENC.c_str()), 0);
        });
        EXPECT_EQ(storeErrorOf([&] { (void)decryptFromFile(vector.password); }), SentrelStoreError::storeUnprotected);
        EXPECT_TRUE(swap.acted());
    }
    // The file now at the path is good and opens: the refusal came from the swap alone.
    EXPECT_TRUE(decryptFromFile(vector.password).empty());
}

// The owner must be the effective user, not root: a user's own file passes for that user.
TEST_F(SealedStoreTest, AFileOfTheEffectiveUserPassesWhenThatUserIsNotRoot) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    const std::string theirs = tree_ / "theirs";
    makeDirectory(theirs, 0700);
    setOwner(theirs, OTHER_UID, OTHER_GID);
    SealedVector vector = vectorNamed("empty_token");
    writeFile(theirs + "/master.enc", vector.file, 0600);
    setOwner(theirs + "/master.enc", OTHER_UID, OTHER_GID);

    int status = runAs(OTHER_UID, OTHER_GID, [&] {
        try {
            return readProtectedMasterFile(theirs + "/master.enc").size() == 65 ? 0 : 1;
        } catch (const SentrelStoreError&) {
            return 2;
        }
    });

    EXPECT_EQ(status, 0);
}

TEST_F(SealedStoreTest, ZeroRoundsFailKeyDerivation) {
    config.KDF_ROUNDS = 0;
    Bytes salt(32, 7);
    EXPECT_EQ(storeErrorOf([&] { (void)deriveKey("p", salt); }), SentrelStoreError::keyDerivationFailed);
}

// The key is the plain PBKDF2-HMAC-SHA512 of the password's bytes: nothing is added or trimmed.
TEST_F(SealedStoreTest, TheKeyIsPbkdf2HmacSha512OfThePasswordBytes) {
    Bytes salt(32, 0x5a);
    for (std::string password : {std::string(""), std::string("pässwörd"), std::string("a\0b", 3)}) {
        SecretBytes key = deriveKey(password, salt);
        SecretBytes direct(32);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(FAST_ROUNDS), EVP_sha512(), 32,
                                    direct.data()),
                  1);
        EXPECT_EQ(key, direct);
    }
}

}  // namespace
}  // namespace sentrel
