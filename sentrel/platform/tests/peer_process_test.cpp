/*
 * Tests how the kernel peer-process layer identifies whoever is on the other end of a Unix socket,
 * plus the helpers it relies on: the kernel-version and probe checks for naming a socket peer's
 * process, UTF-8 repair of paths, and detection of loader variables in an environment block.
 * ConnectedPeer starts a fixture executable that connects to a socket bound in a temporary
 * directory, and its accepted descriptor is what each layer query receives. The layer is queried
 * in this order: process, then executable path, then running code, then the checks on that code
 * (length, signature, hash, runtime).
 */
#include "sentrel/platform/peer_process.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/system_call_filters.h"
#include "sentrel/tests/support/unix_sockets.h"

namespace sentrel::platform {
namespace {

using namespace sentrel::testing;

// The broker needs the kernel to name a socket peer's process; on an older kernel this test
// is the one that says why every peer is refused.
TEST(Kernel, NamesTheProcessOfASocketPeer) {
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    int major = 0;
    int minor = 0;
    // Only the leading "major.minor" is read, so "6.8.0-45-generic" gives 6 and 8 and passes,
    // while a release string without two leading numbers fails here rather than later.
    ASSERT_EQ(std::sscanf(name.release, "%d.%d", &major, &minor), 2) << name.release;
    EXPECT_TRUE(major > 6 || (major == 6 && minor >= 5))
        << "sentrel needs Linux 6.5 or later (SO_PEERPIDFD); this kernel is " << name.release;
    EXPECT_EQ(socketPeerNaming(), SocketPeerNaming::available)
        << "sentrel needs Linux 6.5 or later (SO_PEERPIDFD): this kernel (" << name.release
        << ") gives no process descriptor for a socket peer, so every peer would be refused";
}

// The probe's own getsockopt failing as a seccomp filter makes it fail: a kernel that knows no
// such option lacks it; any other failure tells nothing.
TEST(Kernel, ASocketOptionTheKernelDoesNotKnowIsMissingAndOtherFailuresTellNothing) {
    // Each pair is the errno the filter makes getsockopt fail with, and the answer expected for
    // it; only ENOPROTOOPT counts as proof that the option is missing.
    const std::vector<std::pair<int, SocketPeerNaming>> answers = {
        {ENOPROTOOPT, SocketPeerNaming::missing},
        {EINVAL, SocketPeerNaming::undetermined},
        {ENOBUFS, SocketPeerNaming::undetermined},
    };
    for (const auto& [error, naming] : answers) {
        SCOPED_TRACE(std::strerror(error));
        // The filter goes into a separate captured process, and only its exit code and standard
        // error come back here.
        ProcessResult probed = runCaptured([error = error] {
            // refuseSocketOption returns a callable; calling it installs the filter and returns an
            // empty string on success or a description of the failure.
            if (std::string problem = refuseSocketOption(SOL_SOCKET, SOCKET_PEER_PROCESS_OPTION, error)();
                !problem.empty()) {
                std::fprintf(stderr, "%s\n", problem.c_str());
                // Exit code 100 marks a filter that could not be installed; its message reaches
                // standard error, which the expectation prints.
                return 100;
            }
            // The exit code carries the enum's numeric value, compared with the expected value
            // cast the same way.
            return static_cast<int>(socketPeerNaming());
        });
        EXPECT_EQ(probed.exitCode, static_cast<int>(naming)) << probed.standardError;
    }
}

TEST(Utf8WithReplacement, KeepsValidTextAndReplacesEachIllFormedSequence) {
    // One U+FFFD replaces each ill-formed unit: a lone lead byte at the end gives one, the
    // overlong "\xC0\xAF" gives two (one per byte), and the encoded surrogate "\xED\xA0\x80" gives
    // three, while the following "x" is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/usr/local/bin/sentrel", "/usr/local/bin/sentrel"},
        {"/tmp/caf\xC3\xA9/\xF0\x9F\x94\x91", "/tmp/caf\xC3\xA9/\xF0\x9F\x94\x91"},
        {"/tmp/\xFF", "/tmp/\xEF\xBF\xBD"},
        {"/tmp/\xC3", "/tmp/\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8WithReplacement(bytes), text);
}

TEST(EnvironmentInjectsCode, OnlyTheThreeLoaderVariablesByExactName) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs that separate entries. A name with no "=" or with an
    // empty value still counts, as does a last entry with no trailing NUL; longer or shorter
    // names, and the name inside a value, do not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {""s, false},
        {"PATH=/usr/bin\0HOME=/h\0"s, false},
        {"PATH=/usr/bin\0LD_PRELOAD=/x.so\0"s, true},
        {"LD_AUDIT=\0"s, true},
        {"A=1\0LD_LIBRARY_PATH=/lib"s, true},
        {"LD_PRELOAD\0"s, true},
        {"LD_PRELOADED=1\0XLD_AUDIT=1\0LD_LIBRARY=1\0LD_BIND_NOW=1\0"s, false},
        {"VALUE=LD_PRELOAD=/x.so\0"s, false},
    };
    for (const auto& [block, injects] : cases) EXPECT_EQ(environmentInjectsCode(block), injects) << block;
}

// tree_ is declared first, so it is destroyed last: the connection, child and listener are gone
// before the directory holding the socket is removed.
class ConnectedPeer {
public:
    explicit ConnectedPeer(const std::string& executable) {
        path_ = tree_ / "s";
        listener_ = boundSocket(path_, 1);
        child_ = std::make_unique<ChildProcess>(
            ChildOptions{{executable, "connect", path_}, {"PATH=/usr/bin:/bin"}, "", nullptr});
        // accept4 blocks until the child connects, so the connection is live when the constructor
        // returns; SOCK_CLOEXEC keeps it out of any program started later.
        connection_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(connection_);
    }

    [[nodiscard]] int socketFd() const { return connection_.get(); }
    [[nodiscard]] ChildProcess& child() { return *child_; }

private:
    TempDir tree_;
    std::string path_;
    UniqueFd listener_;
    std::unique_ptr<ChildProcess> child_;
    UniqueFd connection_;
};

// A peer's process handle and running code, its path read first as admission reads it.
struct LocatedPeer {
    PeerProcess process;
    RunningCode code;
};

std::optional<LocatedPeer> locatePeer(PeerProcessLayer& layer, int socketFd) {
    std::optional<PeerProcess> process = layer.process(socketFd);
    // The path is read and then discarded, so that a failure to read it ends the lookup before the
    // code is opened, as in admission.
    if (!process || !layer.executablePath(*process)) return std::nullopt;
    std::optional<RunningCode> code = layer.runningCode(*process);
    if (!code) return std::nullopt;
    return LocatedPeer{std::move(*process), std::move(*code)};
}

TEST(KernelPeerProcessLayer, NamesThePeersUserProcessAndExecutable) {
    const std::string probe = fixturePath("peer/probe");
    ConnectedPeer peer(probe);
    PeerProcessLayer& layer = kernelPeerProcessLayer();
    std::optional<PeerCredentials> credentials = layer.credentials(peer.socketFd());
    ASSERT_TRUE(credentials.has_value());
    // The child runs as this test's user, so the socket's credentials must carry this effective
    // uid and the child's own pid.
    EXPECT_EQ(credentials->uid, geteuid());
    EXPECT_EQ(credentials->pid, peer.child().pid());
    std::optional<PeerProcess> process = layer.process(peer.socketFd());
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(layer.executablePath(*process), probe);
    EXPECT_EQ(process->pid, peer.child().pid());
    std::optional<RunningCode> code = layer.runningCode(*process);
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(layer.runtimeUnaltered(*process));
    // The claimed length is the file size less the signature trailer appended to the probe.
    const std::uint64_t codeLength = readFile(probe).size() - SIGNATURE_TRAILER_BYTES;
    EXPECT_EQ(layer.claimedCodeLength(*code), codeLength);
    // The signature is judged only under the length that was claimed.
    EXPECT_FALSE(layer.signatureValid(*process, *code, codeLength + 1));
    EXPECT_FALSE(layer.signatureValid(*process, *code, codeLength - 1));
    EXPECT_TRUE(layer.signatureValid(*process, *code, codeLength));
    // The hash taken from the running code must equal the code-directory hash in the file's own
    // signature.
    EXPECT_EQ(layer.codeHash(*code), validatedStaticSignature(probe)->codeDirectoryHash);
}

// What an image claims is read from its trailer alone: a claim of gigabytes costs no more than
// the probe's own, and the signature of such an image is never hashed under another length.
TEST(KernelPeerProcessLayer, ReadsAClaimedCodeLengthWithoutReadingTheCode) {
    TempDir tree;
    const std::string image = tree / "claims-16-gigabytes";
    // 16 << 30 is 17,179,869,184 bytes, far beyond the probe's file size.
    const std::uint64_t claimed = std::uint64_t{16} << 30;
    writeImageClaimingCodeLength(fixturePath("peer/probe"), image, claimed);
    ConnectedPeer peer(image);
    PeerProcessLayer& layer = kernelPeerProcessLayer();
    std::optional<LocatedPeer> located = locatePeer(layer, peer.socketFd());
    ASSERT_TRUE(located.has_value());
    auto& [process, code] = *located;
    EXPECT_TRUE(layer.runtimeUnaltered(process));
    EXPECT_EQ(layer.claimedCodeLength(code), claimed);
    const std::uint64_t probeLength = readFile(fixturePath("peer/probe")).size() - SIGNATURE_TRAILER_BYTES;
    // Checked under the probe's real length, which differs from the claim, the signature must
    // fail.
    EXPECT_FALSE(layer.signatureValid(process, code, probeLength));
}

// The image is the one the process runs, not whatever is at its path now.
TEST(KernelPeerProcessLayer, JudgesTheRunningImageEvenAfterItsPathIsReplaced) {
    TempDir tree;
    const std::string copy = tree / "probe";
    writeFile(copy, readFile(fixturePath("peer/probe")), 0755);
    ConnectedPeer peer(copy);
    // The replacement is an unsigned probe: a layer that judged whatever now sits at the path
    // would reject the peer at the final check.
    writeFile(tree / "replacement", readFile(fixturePath("unsigned/peer-probe")), 0755);
    ASSERT_EQ(rename((tree / "replacement").c_str(), copy.c_str()), 0);
    PeerProcessLayer& layer = kernelPeerProcessLayer();
    std::optional<PeerProcess> process = layer.process(peer.socketFd());
    ASSERT_TRUE(process.has_value());
    // After the rename the running inode no longer has that name, so the kernel reports the old
    // path with " (deleted)".
    EXPECT_EQ(layer.executablePath(*process), copy + " (deleted)");
    std::optional<RunningCode> code = layer.runningCode(*process);
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(layer.runtimeUnaltered(*process));
    std::optional<std::uint64_t> codeLength = layer.claimedCodeLength(*code);
    ASSERT_TRUE(codeLength.has_value());
    EXPECT_TRUE(layer.signatureValid(*process, *code, *codeLength));
}

TEST(KernelPeerProcessLayer, ATracedPeerRunsAltered) {
    // Tracing another process needs privilege here, so without root the test fails with NEEDS_ROOT
    // instead of skipping.
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    ConnectedPeer peer(fixturePath("peer/probe"));
    // PTRACE_SEIZE attaches without stopping the peer, so it stays connected and can still be
    // located.
    ASSERT_EQ(ptrace(PTRACE_SEIZE, peer.child().pid(), nullptr, nullptr), 0)
        << "cannot trace the peer: " << std::strerror(errno);
    PeerProcessLayer& layer = kernelPeerProcessLayer();
    std::optional<LocatedPeer> located = locatePeer(layer, peer.socketFd());
    ASSERT_TRUE(located.has_value());
    auto& [process, code] = *located;
    EXPECT_FALSE(layer.runtimeUnaltered(process));
}

// This test program carries no signature trailer, so its own signature must come back empty.
TEST(OwnImageSignature, IsAbsentForThisUnsignedTestProgram) { EXPECT_FALSE(ownImageSignature().has_value()); }

}  // namespace
}  // namespace sentrel::platform
