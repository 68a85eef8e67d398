// The signing tool, sentrel-sign: makes Ed25519 key-pair files and appends the code-signature
// trailer to executables. The build signs its own program and the test fixtures with it, and it
// is installed beside `sentrel`, because on this platform a user signs `op` with it to make
// that program trusted (see USAGE below for the commands).
//
// A key pair file holds two lines, "private <hex>" and "public <hex>".
// Exit status: 0 done, 1 failed (a line on standard error says what failed; this includes
// standard output or a file that could not be written), 2 not a command line the tool knows
// (the usage text follows).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/platform/code_signature.h"
#include "sentrel/platform/stream_write.h"
#include "sentrel/platform/unique_fd.h"

namespace {

using sentrel::UniqueFd;
using namespace sentrel::platform;
using ByteVector = std::vector<std::uint8_t>;

constexpr const char* USAGE =
    "usage: sentrel-sign COMMAND ARGUMENTS\n"
    "Signs programs for sentrel's code-signature check: the signature is a trailer appended to\n"
    "the program, made with a key pair file; the public key is what the anchors file\n"
    "/usr/local/etc/sentrel/code-signing-anchors trusts, one key a line.\n"
    "\n"
    "  sentrel-sign keygen KEYFILE                  make a new key pair file, mode 0600 (never overwrites)\n"
    "  sentrel-sign public-key KEYFILE              print the public key: the line for the anchors file\n"
    "  sentrel-sign sign KEYFILE TEAM INPUT OUTPUT  write INPUT signed for TEAM to OUTPUT (OUTPUT may be INPUT)\n"
    "  sentrel-sign check FILE                      print the team, key and code-directory hash of a signed file\n"
    "  sentrel-sign damage INPUT OUTPUT             copy a signed file with one code byte changed (for tests)\n"
    "  sentrel-sign help                            print this text\n"
    "\n"
    "sentrel runs op only when op is signed for team 2BUA8C4S2C under a key of the anchors file.\n";

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "sentrel-sign: %s\n", message.c_str());
    std::exit(1);
}

std::string systemError(const std::string& what, int error = errno) { return what + ": " + std::strerror(error); }

// What the tool prints is piped into the anchors file: output that did not arrive whole (a full
// disk, a closed descriptor, a reader that has gone) is a failure, never a silent exit 0 with the
// text still in a buffer. Written at once, past stdio, so that the failure is seen here.
void print(std::string_view text) {
    if (const int error = writeWithoutSigpipe(STDOUT_FILENO, {text}); error != 0) {
        fail(systemError("could not write to standard output", error));
    }
}

// The whole of a regular file. A failure names what could not be opened or read as `opening` and
// `reading` say, with the system's reason.
ByteVector readWhole(const std::string& path, mode_t* permissions, const std::string& opening,
                     const std::string& reading) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) fail(systemError(opening));
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) fail(path + " is not a regular file");
    if (permissions != nullptr) *permissions = status.st_mode & 07777;
    ByteVector bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            OPENSSL_cleanse(buffer, sizeof buffer);
            OPENSSL_cleanse(bytes.data(), bytes.size());
            fail(systemError(reading, error));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    return bytes;
}

ByteVector readWhole(const std::string& path, mode_t* permissions) {
    return readWhole(path, permissions, "cannot open " + path, "cannot read " + path);
}

// Writes through an exclusive temporary file beside the output and renames it into place, so a
// reader never sees a half-written executable and a failure leaves the old file as it was.
void writeReplacing(const std::string& path, const ByteVector& bytes, mode_t permissions) {
    std::string temporary = path + ".signing-XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) fail(systemError("cannot create a file beside " + path));
    std::string made(name.data());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (const int error = writeWithoutSigpipe(fd.get(), {text}); error != 0) {
        unlink(made.c_str());
        fail(systemError("cannot write " + made, error));
    }
    if (fchmod(fd.get(), permissions) != 0 || fsync(fd.get()) != 0 || !fd.close() ||
        rename(made.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(made.c_str());
        fail(systemError("cannot put " + path + " in place", error));
    }
}

Ed25519PrivateKey readPrivateKey(const std::string& keyFile) {
    const std::string cannot = "cannot read key file " + keyFile;
    ByteVector text = readWhole(keyFile, nullptr, cannot, cannot);
    // "private <hex>" and "public <hex>": the first four words, between blanks and line ends.
    std::string words[4];
    std::size_t word = 0;
    for (std::size_t at = 0; at < text.size() && word < 4; ++at) {
        if (std::isspace(text[at]) != 0) {
            if (!words[word].empty()) ++word;
        } else {
            // Room for a key's 64 digits at once, so that no shorter copy of them is left behind.
            if (words[word].empty()) words[word].reserve(128);
            words[word].push_back(static_cast<char>(text[at]));
        }
    }
    OPENSSL_cleanse(text.data(), text.size());
    const std::string& label = words[0];
    std::string& privateHex = words[1];
    const std::string& publicLabel = words[2];
    const std::string& publicHex = words[3];
    auto privateKey = keyFromHex(privateHex);
    auto publicKey = keyFromHex(publicHex);
    OPENSSL_cleanse(privateHex.data(), privateHex.size());
    if (label != "private" || publicLabel != "public" || !privateKey || !publicKey) {
        fail(keyFile + " is not a key pair file");
    }
    if (publicKeyOf(*privateKey) != *publicKey) fail(keyFile + ": the public key does not belong to the private key");
    return *privateKey;
}

bool carriesTrailerMagic(const ByteVector& bytes) {
    const std::size_t magicBytes = SIGNATURE_TRAILER_MAGIC.size();
    return bytes.size() >= SIGNATURE_TRAILER_BYTES &&
           std::memcmp(bytes.data() + bytes.size() - magicBytes, SIGNATURE_TRAILER_MAGIC.data(), magicBytes) == 0;
}

// A new key pair file's text, formatted in one buffer of its final size, so that no shorter
// copy of the private key's text is left behind as it grows. The key's bytes and its own text
// are wiped here on every way out; the caller wipes the text it is given.
std::string newKeyPairText() {
    constexpr std::string_view PRIVATE_LABEL = "private ";
    constexpr std::string_view PUBLIC_LABEL = "\npublic ";
    constexpr std::size_t KEY_DIGITS = 64;
    Ed25519PrivateKey privateKey = generateSigningKey();
    std::string text;
    try {
        const std::string publicHex = keyHex(publicKeyOf(privateKey));
        text.reserve(PRIVATE_LABEL.size() + KEY_DIGITS + PUBLIC_LABEL.size() + publicHex.size() + 1);
        std::string privateHex = keyHex(privateKey);
        // Nothing from here on can fail: the text has its room.
        text.append(PRIVATE_LABEL).append(privateHex).append(PUBLIC_LABEL).append(publicHex).append("\n");
        OPENSSL_cleanse(privateHex.data(), privateHex.size());
    } catch (...) {
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
        throw;
    }
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    return text;
}

int keygen(const std::string& keyFile) {
    // The file first: a key is made only where it can be kept, so a refusal leaves none behind.
    UniqueFd fd(open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail(systemError("cannot create " + keyFile));
    std::string text;
    try {
        text = newKeyPairText();
    } catch (const std::exception& failure) {
        unlink(keyFile.c_str());
        fail(failure.what());
    }
    int error = writeWithoutSigpipe(fd.get(), {text});
    OPENSSL_cleanse(text.data(), text.size());
    if (error == 0 && (fsync(fd.get()) != 0 || !fd.close())) error = errno;
    if (error != 0) {
        unlink(keyFile.c_str());
        fail(systemError("cannot write " + keyFile, error));
    }
    return 0;
}

int publicKey(const std::string& keyFile) {
    Ed25519PrivateKey privateKey = readPrivateKey(keyFile);
    const Ed25519PublicKey publicKey = publicKeyOf(privateKey);
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    print(keyHex(publicKey) + "\n");
    return 0;
}

int sign(const std::string& keyFile, const std::string& team, const std::string& input, const std::string& output) {
    mode_t permissions = 0;
    ByteVector code = readWhole(input, &permissions);
    // A second trailer would sign the first one as code: refuse rather than hide the mistake.
    if (carriesTrailerMagic(code)) fail(input + " is already signed");
    Ed25519PrivateKey privateKey = readPrivateKey(keyFile);
    ByteVector signedFile;
    try {
        signedFile = signCode(code, team, privateKey);
    } catch (const std::exception& error) {
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
        fail(error.what());
    }
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    writeReplacing(output, signedFile, permissions);
    if (!validatedStaticSignature(output)) fail(output + " does not validate after signing");
    return 0;
}

int check(const std::string& file) {
    auto signature = validatedStaticSignature(file);
    if (!signature) fail(file + " carries no valid signature");
    print("team " + signature->teamIdentifier + "\nkey " + keyHex(signature->signerKey) + "\ncdhash " +
          lowerHex(signature->codeDirectoryHash) + "\n");
    return 0;
}

int damage(const std::string& input, const std::string& output) {
    mode_t permissions = 0;
    ByteVector bytes = readWhole(input, &permissions);
    if (!carriesTrailerMagic(bytes) || bytes.size() == SIGNATURE_TRAILER_BYTES) fail(input + " holds no signed code");
    // The last code byte of a linked executable lies in its section header table, which the
    // loader never reads: the copy still runs, but its signature no longer matches.
    bytes[bytes.size() - SIGNATURE_TRAILER_BYTES - 1] ^= 0x01;
    writeReplacing(output, bytes, permissions);
    return 0;
}

[[noreturn]] void usage() {
    std::fputs(USAGE, stderr);
    std::exit(2);
}

int help() {
    print(USAGE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) usage();
    const std::string& command = args[1];
    try {
        if ((command == "help" || command == "--help" || command == "-h") && args.size() == 2) return help();
        if (command == "keygen" && args.size() == 3) return keygen(args[2]);
        if (command == "public-key" && args.size() == 3) return publicKey(args[2]);
        if (command == "sign" && args.size() == 6) return sign(args[2], args[3], args[4], args[5]);
        if (command == "check" && args.size() == 3) return check(args[2]);
        if (command == "damage" && args.size() == 4) return damage(args[2], args[3]);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    usage();
}
