#include "sentrel/trust/code_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/unix_socket_address.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/tied_children.h"
#include "sentrel/tests/support/unix_sockets.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

const std::vector<std::string> CLEAN_ENVIRONMENT = {"PATH=/usr/bin:/bin"};

std::string hexOfStaticHash(const std::string& path) {
    std::optional<Bytes> hash = staticCdhash(path);
    EXPECT_TRUE(hash.has_value()) << path << " should be validly signed";
    return hash ? cdhashHex(*hash) : std::string("(no hash)");
}

nlohmann::json fieldsOf(const std::string& path, const std::string& hash, bool verified) {
    return {{"exe_path", path}, {"cdhash", hash}, {"identity_verified", verified}};
}

// The admission's decision, reason and audit fields: admitted exactly when the reason is
// "verified", and then verified in its identity too.
void expectVerdict(const PeerAdmission& admission, const std::string& reason, const std::string& path,
                   const std::string& hash) {
    bool verified = reason == "verified";
    EXPECT_EQ(admission.reason(), reason);
    EXPECT_EQ(admission.admitted(), verified);
    EXPECT_EQ(admission.identity().auditFields(), fieldsOf(path, hash, verified));
}

sockaddr_un addressOf(const std::string& path) {
    std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
    EXPECT_TRUE(address.has_value()) << path;
    return address.value_or(sockaddr_un{});
}

// A listening socket that any local user may connect to.
class Listener {
public:
    explicit Listener(const std::string& path) : path_(path), fd_(boundSocket(path, 16)) {
        EXPECT_EQ(chmod(path.c_str(), 0777), 0);
    }

    // The next connection, or an invalid descriptor after ten seconds.
    UniqueFd accept() {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (poll(&entry, 1, 10000) != 1) return UniqueFd();
        return UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    std::string path_;
    UniqueFd fd_;
};

UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = addressOf(path);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

std::function<std::string()> becomeOtherUser() { return becomeUser(OTHER_UID, OTHER_GID); }

// processCdhash set for one test; the suite's own executable is unsigned, so each test says
// whose identity the admitting end is to have.
class ScopedProcessCdhash {
public:
    explicit ScopedProcessCdhash(std::optional<Bytes> hash, std::optional<std::uint64_t> codeLength = std::nullopt)
        : saved_(config.processCdhash), savedLength_(config.processCodeLength) {
        config.processCdhash = std::move(hash);
        config.processCodeLength = codeLength;
    }
    ~ScopedProcessCdhash() {
        config.processCdhash = saved_;
        config.processCodeLength = savedLength_;
    }

private:
    std::optional<Bytes> saved_;
    std::optional<std::uint64_t> savedLength_;
};

// The hash and code length of a signed file, as recordProcessCodeIdentity would set them for it.
ScopedProcessCdhash identityOf(const std::string& path) {
    std::optional<platform::CodeSignature> signature = platform::validatedStaticSignature(path);
    EXPECT_TRUE(signature.has_value()) << path << " should be validly signed";
    if (!signature) return ScopedProcessCdhash(std::nullopt);
    return ScopedProcessCdhash(signature->codeDirectoryHash, signature->codeLength);
}

// ---- Identity of files and of this process ----

TEST(StaticCdhash, IsTheSignedCodesHashAndAbsentForAnythingNotValidlySigned) {
    std::optional<Bytes> probe = staticCdhash(fixturePath("peer/probe"));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->size(), 20u);
    EXPECT_NE(staticCdhash(fixturePath("peer/probe-variant")), probe);
    // Team and key are not part of the hash: only the code is.
    EXPECT_EQ(staticCdhash(fixturePath("op/signed")), staticCdhash(fixturePath("op/untrusted-key")));
    for (const char* name : {"unsigned/peer-probe", "peer/probe-tampered", "op/tampered", "no-such-file"}) {
        EXPECT_FALSE(staticCdhash(fixturePath(name)).has_value()) << name;
    }
}

TEST(SelfCdhash, IsAbsentForAnUnsignedProgram) {
    // This test program is built without a signature.
    EXPECT_FALSE(selfCdhash().has_value());
}

TEST(SelfCdhash, TheBuiltSentrelIsSignedAdHoc) {
    EXPECT_TRUE(staticCdhash(SIGNED_SENTREL).has_value())
        << SIGNED_SENTREL << " must carry its build-time signature, unaltered";
}

TEST(CdhashHex, TwoLowerCaseDigitsPerByteWithoutSeparators) {
    EXPECT_EQ(cdhashHex({}), "");
    EXPECT_EQ(cdhashHex({0x0a, 0xff}), "0aff");
    EXPECT_EQ(cdhashHex({0x00, 0x10, 0x9c}), "00109c");
}

TEST(PeerIdentity, AuditFieldsAreExactlyTheThreeEntries) {
    EXPECT_EQ(PeerIdentity().auditFields(), fieldsOf("", "", false));
    EXPECT_EQ(PeerIdentity("/usr/local/bin/sentrel", "0aff", true).auditFields(),
              fieldsOf("/usr/local/bin/sentrel", "0aff", true));
}

// ---- Admission of a real peer: this test process admits a client it accepted ----

struct ClientCase {
    const char* name;
    std::string executable;
    std::vector<std::string> environment;
    const char* reason;
    bool carriesHash;
};

TEST(ResolvePeerIdentity, AdmitsOrRefusesEachKindOfClient) {
    const std::string probe = fixturePath("peer/probe");
    const std::vector<ClientCase> cases = {
        {"the same signed program", probe, CLEAN_ENVIRONMENT, "verified", true},
        {"an unsigned build", fixturePath("unsigned/peer-probe"), CLEAN_ENVIRONMENT, "peer_code_invalid", false},
        {"a byte changed after signing", fixturePath("peer/probe-tampered"), CLEAN_ENVIRONMENT, "peer_code_invalid",
         false},
        {"another signed program", fixturePath("peer/probe-variant"), CLEAN_ENVIRONMENT, "peer_cdhash_mismatch", true},
        {"LD_LIBRARY_PATH at start", probe, {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=/nonexistent"},
         "peer_code_invalid", false},
        {"an empty LD_PRELOAD at start", probe, {"LD_PRELOAD="}, "peer_code_invalid", false},
        {"an empty LD_AUDIT at start", probe, {"LD_AUDIT="}, "peer_code_invalid", false},
        {"names that only resemble the loader's", probe, {"LD_PRELOADED=1", "MY_LD_AUDIT=1", "LD_LIBRARY=1"},
         "verified", true},
    };
    ScopedProcessCdhash self = identityOf(probe);
    for (const ClientCase& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir tree;
        Listener listener(tree / "s");
        ChildProcess client({{item.executable, "connect", tree / "s"}, item.environment, "", nullptr});
        UniqueFd connection = listener.accept();
        ASSERT_TRUE(connection) << client.finish().standardError;
        PeerAdmission admission = resolvePeerIdentity(connection.get());
        connection.reset();
        expectVerdict(admission, item.reason, item.executable,
                      item.carriesHash ? hexOfStaticHash(item.executable) : "");
        client.finish();
    }
}

TEST(ResolvePeerIdentity, AClientOfAnotherUserIsRefusedBeforeItsCodeIsLookedAt) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    ScopedProcessCdhash self = identityOf(fixturePath("peer/probe"));
    TempDir tree;
    Listener listener(tree / "s");
    const std::string probe = copyRunnableByAnyone(fixturePath("peer/probe"), tree.path());
    ChildProcess client({{probe, "connect", tree / "s"}, CLEAN_ENVIRONMENT, "", becomeOtherUser()});
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection) << client.finish().standardError;
    PeerAdmission admission = resolvePeerIdentity(connection.get());
    EXPECT_FALSE(admission.admitted());
    EXPECT_EQ(admission.reason(), "peer_credentials_invalid");
    EXPECT_EQ(admission.identity().auditFields(), fieldsOf("", "", false));
}

TEST(ResolvePeerIdentity, WithoutItsOwnHashNobodyIsAdmitted) {
    ScopedProcessCdhash self(std::nullopt);
    TempDir tree;
    Listener listener(tree / "s");
    const std::string probe = fixturePath("peer/probe");
    ChildProcess client({{probe, "connect", tree / "s"}, CLEAN_ENVIRONMENT, "", nullptr});
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection) << client.finish().standardError;
    PeerAdmission admission = resolvePeerIdentity(connection.get());
    EXPECT_FALSE(admission.admitted());
    EXPECT_EQ(admission.reason(), "self_cdhash_unavailable");
    EXPECT_EQ(admission.identity().auditFields(), fieldsOf(probe, hexOfStaticHash(probe), false));
}

TEST(ResolvePeerIdentity, NeverReadsWritesOrClosesTheSocket) {
    ScopedProcessCdhash self(std::nullopt);
    TempDir tree;
    Listener listener(tree / "s");
    UniqueFd client = connectTo(tree / "s");
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection);
    ASSERT_EQ(write(client.get(), "x", 1), 1);
    (void)resolvePeerIdentity(connection.get());
    char byte = 0;
    ASSERT_EQ(read(connection.get(), &byte, 1), 1) << "the pending byte must still be there";
    EXPECT_EQ(byte, 'x');
    pollfd entry{client.get(), POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0) << "nothing may have been written to the peer";
}

// File names are bytes: a path that is not UTF-8 reaches the audit fields with replacement
// characters, and the peer is still judged by its code alone.
TEST(ResolvePeerIdentity, AnExecutablePathThatIsNotUtf8IsDecodedWithReplacement) {
    const std::string probe = fixturePath("peer/probe");
    ScopedProcessCdhash self = identityOf(probe);
    TempDir tree;
    const std::string copy = tree / "pr\xff\xfeobe";
    writeFile(copy, readFile(probe), 0755);
    Listener listener(tree / "s");
    ChildProcess client({{copy, "connect", tree / "s"}, CLEAN_ENVIRONMENT, "", nullptr});
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection) << client.finish().standardError;
    PeerAdmission admission = resolvePeerIdentity(connection.get());
    EXPECT_EQ(admission.reason(), "verified");
    EXPECT_EQ(admission.identity().executablePath(), tree / "pr\xEF\xBF\xBD\xEF\xBF\xBDobe");
    EXPECT_NO_THROW((void)admission.identity().auditFields().dump());
}

// A peer that has already exited is no process to judge, whether or not it was reaped: the
// handle shows it gone before any path is read.
TEST(ResolvePeerIdentity, APeerThatHasExitedIsRefused) {
    for (bool reaped : {false, true}) {
        SCOPED_TRACE(reaped ? "reaped" : "not yet reaped");
        ScopedProcessCdhash self(std::nullopt);
        TempDir tree;
        Listener listener(tree / "s");
        pid_t child = forkTiedChild();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un address = addressOf(tree / "s");
            _exit(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
        }
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | (reaped ? 0 : WNOWAIT)), 0);
        UniqueFd connection = listener.accept();
        ASSERT_TRUE(connection);
        PeerAdmission admission = resolvePeerIdentity(connection.get());
        EXPECT_FALSE(admission.admitted());
        if (reaped) {
            // Older kernels give no handle for a reaped process; newer ones give one that names
            // no pid. Either way no path is taken.
            EXPECT_TRUE(admission.reason() == "peer_audit_token_unavailable" ||
                        admission.reason() == "peer_path_unavailable")
                << admission.reason();
        } else {
            EXPECT_EQ(admission.reason(), "peer_path_unavailable");
        }
        EXPECT_EQ(admission.identity().auditFields(), fieldsOf("", "", false));
        if (!reaped) waitpid(child, nullptr, 0);
    }
}

// What the Linux layer cannot promise: the process handle follows the process through execve,
// so a connection made by unsigned code is judged by the signed program its process runs now.
// This pins down the limit the security notes state; it is not a property to rely on.
TEST(ResolvePeerIdentity, JudgesAConnectionByWhatItsProcessRunsAtTheTimeOfTheCheck) {
    const std::string probe = fixturePath("peer/probe");
    ScopedProcessCdhash self = identityOf(probe);
    TempDir tree;
    Listener listener(tree / "s");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = forkTiedChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Connect as this unsigned program, keep the socket across exec, then become the probe
        // (which waits on a listener of its own and never touches the inherited socket).
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = addressOf(tree / "s");
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
        std::string other = tree / "other";
        const char* argv[] = {probe.c_str(), "serve", other.c_str(), nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        dup2(ready[1], STDOUT_FILENO);
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(1);
    }
    close(ready[1]);
    char line[6] = {};
    ASSERT_EQ(read(ready[0], line, 6), 6) << "the probe should start and say ready";
    close(ready[0]);
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection);
    PeerAdmission admission = resolvePeerIdentity(connection.get());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(admission.reason(), "verified");
    EXPECT_EQ(admission.identity().executablePath(), probe);
}

// ---- The client's side: this test process verifies the server it connected to ----

struct ServerCase {
    const char* name;
    std::string executable;
    bool otherUser;
    const char* reason;
    bool carriesPath;
    bool carriesHash;
};

TEST(ResolvePeerIdentity, VerifiesTheServerAClientConnectedTo) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    const std::string probe = fixturePath("peer/probe");
    const std::vector<ServerCase> cases = {
        {"the same signed program", probe, false, "verified", true, true},
        {"another signed program", fixturePath("peer/probe-variant"), false, "peer_cdhash_mismatch", true, true},
        {"an unsigned build", fixturePath("unsigned/peer-probe"), false, "peer_code_invalid", true, false},
        {"a server of another user", probe, true, "peer_credentials_invalid", false, false},
    };
    ScopedProcessCdhash self = identityOf(probe);
    for (const ServerCase& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir tree;
        std::string executable = item.executable;
        if (item.otherUser) {
            setOwner(tree.path(), OTHER_UID, OTHER_GID);
            executable = copyRunnableByAnyone(item.executable, tree.path());
        }
        ChildProcess server({{executable, "serve", tree / "s"}, CLEAN_ENVIRONMENT, "",
                             item.otherUser ? becomeOtherUser() : nullptr});
        ASSERT_EQ(server.readLine(), "ready") << server.finish().standardError;
        UniqueFd connection = connectTo(tree / "s");
        PeerAdmission admission = resolvePeerIdentity(connection.get());
        connection.reset();
        expectVerdict(admission, item.reason, item.carriesPath ? item.executable : "",
                      item.carriesHash ? hexOfStaticHash(item.executable) : "");
        ProcessResult finished = server.finish();
        EXPECT_EQ(finished.exitCode, 0) << finished.standardError;
    }
}

// ---- Both ends the same signed program, each admitting the other with its own identity ----

TEST(ResolvePeerIdentity, TwoRunsOfTheSameSignedProgramAdmitEachOther) {
    const std::string probe = fixturePath("peer/probe");
    const nlohmann::json expected = {{"admitted", true},
                                     {"reason", "verified"},
                                     {"identity", fieldsOf(probe, hexOfStaticHash(probe), true)}};
    TempDir tree;
    ChildProcess server({{probe, "serve", tree / "s"}, CLEAN_ENVIRONMENT, "", nullptr});
    ASSERT_EQ(server.readLine(), "ready") << server.finish().standardError;
    ProcessResult client = runChild({{probe, "connect", tree / "s"}, CLEAN_ENVIRONMENT, "", nullptr});
    ProcessResult served = server.finish();
    ASSERT_EQ(client.exitCode, 0) << client.standardError;
    ASSERT_EQ(served.exitCode, 0) << served.standardError;
    EXPECT_EQ(nlohmann::json::parse(client.standardOutput), expected) << "the client's verdict on the server";
    EXPECT_EQ(nlohmann::json::parse(served.standardOutput), expected) << "the server's verdict on the client";
}

// Two signed programs that are not the same refuse each other. A program whose own signature
// no longer validates has no hash of its own and admits nobody, not even a validly signed peer
// (which in turn finds its code invalid).
TEST(ResolvePeerIdentity, SignedProgramsRefuseAPeerThatIsNotTheSameProgram) {
    struct PairCase {
        const char* name;
        std::string server;
        std::string client;
        const char* serverReason;
        const char* clientReason;
    };
    const std::vector<PairCase> cases = {
        {"another build", fixturePath("peer/probe"), fixturePath("peer/probe-variant"), "peer_cdhash_mismatch",
         "peer_cdhash_mismatch"},
        {"a server whose own signature fails", fixturePath("peer/probe-tampered"), fixturePath("peer/probe"),
         "self_cdhash_unavailable", "peer_code_invalid"},
    };
    for (const PairCase& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir tree;
        ChildProcess server({{item.server, "serve", tree / "s"}, CLEAN_ENVIRONMENT, "", nullptr});
        ASSERT_EQ(server.readLine(), "ready") << server.finish().standardError;
        ProcessResult client = runChild({{item.client, "connect", tree / "s"}, CLEAN_ENVIRONMENT, "", nullptr});
        ProcessResult served = server.finish();
        ASSERT_EQ(served.exitCode, 0) << served.standardError;
        ASSERT_EQ(client.exitCode, 0) << client.standardError;
        nlohmann::json verdict = nlohmann::json::parse(served.standardOutput);
        EXPECT_EQ(verdict["admitted"], false);
        EXPECT_EQ(verdict["reason"], item.serverReason);
        EXPECT_EQ(verdict["identity"], fieldsOf(item.client, hexOfStaticHash(item.client), false));
        EXPECT_EQ(nlohmann::json::parse(client.standardOutput)["reason"], item.clientReason);
    }
}

// ---- Peers that take a namespace of their own ----
//
// Two routes by which a same-user process would pass every other check: never run the signed
// program, but enter a fresh user namespace and point /proc/<pid>/exe at the signed file; or run
// the signed program under a private /etc whose ld.so.preload puts a library inside it. Each is
// taken by a real process, at either end of the connection.

struct NamespaceRoute {
    const char* name;
    // The process that takes the route, then connects to or serves on the socket.
    std::function<std::vector<std::string>(const TempDir& tree, const std::string& role)> command;
    // What it prints on standard error when the route worked, if anything.
    const char* evidence;
};

void PrintTo(const NamespaceRoute& route, std::ostream* out) { *out << route.name; }

enum class AdmittingEnd { daemonAdmitsClient, clientAdmitsDaemon };

void PrintTo(AdmittingEnd end, std::ostream* out) {
    *out << (end == AdmittingEnd::daemonAdmitsClient ? "DaemonAdmitsClient" : "ClientAdmitsDaemon");
}

// The loader's private /etc: every entry of the real one, reached through a bind mount of it at
// host-etc, and an ld.so.preload naming the marker library. The route's command mounts it.
void preparePrivateEtc(const TempDir& tree) {
    makeDirectory(tree / "host-etc");
    makeDirectory(tree / "etc");
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/etc")) {
        const std::string name = entry.path().filename();
        if (name == "ld.so.preload") continue;
        ASSERT_EQ(symlink((tree / "host-etc/" + name).c_str(), (tree / "etc/" + name).c_str()), 0) << name;
    }
    writeFile(tree / "etc/ld.so.preload", fixturePath("unsigned/libpreload-marker.so") + "\n", 0644);
}

// Runs the signed probe with the private /etc mounted over /etc, in the namespaces unshare's
// options make.
std::function<std::vector<std::string>(const TempDir&, const std::string&)> probeUnderPrivateEtc(
    std::vector<std::string> unshareOptions) {
    return [unshareOptions](const TempDir& tree, const std::string& role) {
        preparePrivateEtc(tree);
        std::vector<std::string> argv = {"/usr/bin/unshare"};
        argv.insert(argv.end(), unshareOptions.begin(), unshareOptions.end());
        argv.insert(argv.end(), {"/bin/sh", "-c",
                                 "set -e; mount --rbind /etc \"$1/host-etc\"; mount --bind \"$1/etc\" /etc; "
                                 "shift; exec \"$@\"",
                                 "sh", tree.path(), fixturePath("peer/probe"), role, tree / "s"});
        return argv;
    };
}

const NamespaceRoute NAMESPACE_ROUTES[] = {
    {"ExecutableLinkPointedAtTheSignedFileFromAFreshUserNamespace",
     [](const TempDir& tree, const std::string& role) {
         return std::vector<std::string>{fixturePath("unsigned/exe-swap"), fixturePath("peer/probe"), role,
                                         tree / "s"};
     },
     nullptr},
    {"SignedProgramUnderAPrivateLdSoPreloadInUserAndMountNamespaces", probeUnderPrivateEtc({"-U", "-r", "-m"}),
     "preloaded library ran"},
    // Root needs no user namespace for a mount namespace of its own.
    {"SignedProgramUnderAPrivateLdSoPreloadInAMountNamespaceAlone", probeUnderPrivateEtc({"-m"}),
     "preloaded library ran"},
};

class ForeignNamespacePeer : public ::testing::TestWithParam<std::tuple<NamespaceRoute, AdmittingEnd>> {};

TEST_P(ForeignNamespacePeer, IsRefusedThoughItsImageIsTheSignedProgram) {
    ASSERT_TRUE(runningAsRoot()) << "this test needs root (CI runs as root) for a mount namespace of its own";
    const auto& [route, end] = GetParam();
    const std::string probe = fixturePath("peer/probe");
    ScopedProcessCdhash self = identityOf(probe);
    TempDir tree;
    const bool peerConnects = end == AdmittingEnd::daemonAdmitsClient;
    std::optional<Listener> listener;
    if (peerConnects) listener.emplace(tree / "s");
    std::vector<std::string> command = route.command(tree, peerConnects ? "connect" : "serve");
    ChildProcess peer({command, CLEAN_ENVIRONMENT, "", nullptr});
    UniqueFd connection;
    if (peerConnects) {
        connection = listener->accept();
    } else {
        ASSERT_EQ(peer.readLine(), "ready") << peer.finish().standardError;
        connection = connectTo(tree / "s");
    }
    ASSERT_TRUE(connection) << peer.finish().standardError;
    PeerAdmission admission = resolvePeerIdentity(connection.get());
    connection.reset();
    ProcessResult finished = peer.finish();
    ASSERT_EQ(finished.exitCode, 0) << "the route was not taken: " << finished.standardError;
    if (route.evidence != nullptr) {
        EXPECT_NE(finished.standardError.find(route.evidence), std::string::npos) << finished.standardError;
    }
    // The image the kernel names is the signed program's, so only the namespaces tell it apart.
    expectVerdict(admission, "peer_code_invalid", probe, "");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ForeignNamespacePeer,
    ::testing::Combine(::testing::ValuesIn(NAMESPACE_ROUTES),
                       ::testing::Values(AdmittingEnd::daemonAdmitsClient, AdmittingEnd::clientAdmitsDaemon)),
    [](const ::testing::TestParamInfo<std::tuple<NamespaceRoute, AdmittingEnd>>& param) {
        std::ostringstream name;
        name << std::get<0>(param.param).name << "_";
        PrintTo(std::get<1>(param.param), &name);
        return name.str();
    });

// ---- A peer whose image claims a huge code length ----
//
// A same-user process can make its image claim any code length: the claimed bytes can be a
// hole that costs no disk space, yet hashing them reads every one. A length other than this
// program's is another program, and is refused from the trailer alone, at either end.

// Far more than hashing could get through in the time allowed below.
constexpr std::uint64_t HUGE_CODE_LENGTH = std::uint64_t{64} << 30;

TEST(ResolvePeerIdentity, AnImageClaimingGigabytesOfCodeIsRefusedBeforeItIsHashed) {
    const std::string probe = fixturePath("peer/probe");
    ScopedProcessCdhash self = identityOf(probe);
    TempDir images;
    const std::string huge = images / "claims-64-gibibytes";
    writeImageClaimingCodeLength(probe, huge, HUGE_CODE_LENGTH);
    for (AdmittingEnd end : {AdmittingEnd::daemonAdmitsClient, AdmittingEnd::clientAdmitsDaemon}) {
        std::ostringstream name;
        PrintTo(end, &name);
        SCOPED_TRACE(name.str());
        TempDir tree;
        const bool peerConnects = end == AdmittingEnd::daemonAdmitsClient;
        std::optional<Listener> listener;
        if (peerConnects) listener.emplace(tree / "s");
        // The probe judges its own image only after it reached its peer; it is killed unfinished.
        ChildProcess peer({{huge, peerConnects ? "connect" : "serve", tree / "s"}, CLEAN_ENVIRONMENT, "", nullptr});
        UniqueFd connection;
        if (peerConnects) {
            connection = listener->accept();
        } else {
            ASSERT_EQ(peer.readLine(), "ready");
            connection = connectTo(tree / "s");
        }
        ASSERT_TRUE(connection);
        const auto started = std::chrono::steady_clock::now();
        PeerAdmission admission = resolvePeerIdentity(connection.get());
        const auto took = std::chrono::steady_clock::now() - started;
        // No hash was taken, so none is carried.
        expectVerdict(admission, "peer_cdhash_mismatch", huge, "");
        EXPECT_LT(took, std::chrono::seconds(5)) << "the claim alone must decide, without reading the code";
    }
}

// ---- Branches no real process reaches, through a stand-in process layer ----

class ScriptedLayer final : public platform::PeerProcessLayer {
public:
    std::optional<platform::PeerCredentials> credentialsResult = platform::PeerCredentials{geteuid(), getegid(), 1};
    bool processAvailable = true;
    std::optional<std::string> path = std::string("/usr/local/bin/sentrel");
    bool codeAvailable = true;
    bool unaltered = true;
    std::optional<std::uint64_t> codeLength = 4096;
    bool valid = true;
    std::optional<Bytes> hash = Bytes{0x0a, 0xff, 0x01};
    std::vector<std::string> calls;
    std::optional<std::uint64_t> lengthValidated;

    std::optional<platform::PeerCredentials> credentials(int) override {
        calls.push_back("credentials");
        return credentialsResult;
    }
    std::optional<platform::PeerProcess> process(int) override {
        calls.push_back("process");
        if (!processAvailable) return std::nullopt;
        return platform::PeerProcess{};
    }
    std::optional<std::string> executablePath(platform::PeerProcess&) override {
        calls.push_back("executablePath");
        return path;
    }
    std::optional<platform::RunningCode> runningCode(platform::PeerProcess&) override {
        calls.push_back("runningCode");
        if (!codeAvailable) return std::nullopt;
        return platform::RunningCode{};
    }
    bool runtimeUnaltered(platform::PeerProcess&) override {
        calls.push_back("runtimeUnaltered");
        return unaltered;
    }
    std::optional<std::uint64_t> claimedCodeLength(const platform::RunningCode&) override {
        calls.push_back("claimedCodeLength");
        return codeLength;
    }
    bool signatureValid(platform::PeerProcess&, platform::RunningCode&, std::uint64_t length) override {
        calls.push_back("signatureValid");
        lengthValidated = length;
        return valid;
    }
    std::optional<Bytes> codeHash(const platform::RunningCode&) override {
        calls.push_back("codeHash");
        return hash;
    }
};

// The admitting end's own identity for a scripted case.
struct OwnIdentity {
    std::optional<Bytes> hash;
    std::optional<std::uint64_t> codeLength;
};

struct ScriptedCase {
    const char* name;
    std::function<void(ScriptedLayer&, OwnIdentity&)> arrange;
    const char* reason;
    std::size_t callsMade;
    const char* path;
    const char* hash;
};

// The eight checks in their order, dynamic validity taken cheapest first: the state of the
// running process, then the code length its signature claims (a length other than this
// program's is another program, refused before any code is hashed), then the signature.
TEST(ResolvePeerIdentity, RunsTheChecksInOrderAndStopsAtTheFirstFailure) {
    const Bytes peerHash{0x0a, 0xff, 0x01};
    const std::vector<ScriptedCase> cases = {
        {"no credentials", [](ScriptedLayer& l, auto&) { l.credentialsResult.reset(); }, "peer_credentials_invalid", 1,
         "", ""},
        {"another effective user",
         [](ScriptedLayer& l, auto&) { l.credentialsResult->uid = geteuid() + 1; }, "peer_credentials_invalid", 1, "",
         ""},
        {"no process handle", [](ScriptedLayer& l, auto&) { l.processAvailable = false; },
         "peer_audit_token_unavailable", 2, "", ""},
        {"no path", [](ScriptedLayer& l, auto&) { l.path.reset(); }, "peer_path_unavailable", 3, "", ""},
        {"no code object", [](ScriptedLayer& l, auto&) { l.codeAvailable = false; }, "peer_code_unavailable", 4,
         "/usr/local/bin/sentrel", ""},
        {"traced, injected or in another namespace", [](ScriptedLayer& l, auto&) { l.unaltered = false; },
         "peer_code_invalid", 5, "/usr/local/bin/sentrel", ""},
        {"no signature trailer", [](ScriptedLayer& l, auto&) { l.codeLength.reset(); }, "peer_code_invalid", 6,
         "/usr/local/bin/sentrel", ""},
        {"a code length one byte longer than its own", [](ScriptedLayer& l, auto&) { l.codeLength = 4097; },
         "peer_cdhash_mismatch", 6, "/usr/local/bin/sentrel", ""},
        {"a code length of gigabytes", [](ScriptedLayer& l, auto&) { l.codeLength = std::uint64_t{16} << 30; },
         "peer_cdhash_mismatch", 6, "/usr/local/bin/sentrel", ""},
        {"any code length while its own is unknown",
         [](ScriptedLayer& l, OwnIdentity& self) {
             l.codeLength = 4097;
             self.codeLength.reset();
         },
         "verified", 8, "/usr/local/bin/sentrel", "0aff01"},
        {"invalid signature", [](ScriptedLayer& l, auto&) { l.valid = false; }, "peer_code_invalid", 7,
         "/usr/local/bin/sentrel", ""},
        {"no hash", [](ScriptedLayer& l, auto&) { l.hash.reset(); }, "peer_cdhash_unavailable", 8,
         "/usr/local/bin/sentrel", ""},
        {"no own hash",
         [](ScriptedLayer&, OwnIdentity& self) {
             self.hash.reset();
             self.codeLength.reset();
         },
         "self_cdhash_unavailable", 8, "/usr/local/bin/sentrel", "0aff01"},
        {"another hash of the same length", [](ScriptedLayer&, OwnIdentity& self) { self.hash = Bytes{0x0a, 0xff, 0x02}; },
         "peer_cdhash_mismatch", 8, "/usr/local/bin/sentrel", "0aff01"},
        {"own hash one byte longer", [](ScriptedLayer&, OwnIdentity& self) { self.hash->push_back(0); },
         "peer_cdhash_mismatch", 8, "/usr/local/bin/sentrel", "0aff01"},
        {"an empty path still counts as known", [](ScriptedLayer& l, auto&) { l.path = ""; }, "verified", 8, "",
         "0aff01"},
        {"everything in order", [](ScriptedLayer&, auto&) {}, "verified", 8, "/usr/local/bin/sentrel", "0aff01"},
    };
    const std::vector<std::string> order = {"credentials",      "process",           "executablePath",
                                            "runningCode",      "runtimeUnaltered",  "claimedCodeLength",
                                            "signatureValid",   "codeHash"};
    for (const ScriptedCase& item : cases) {
        SCOPED_TRACE(item.name);
        ScriptedLayer layer;
        OwnIdentity self{peerHash, 4096};
        item.arrange(layer, self);
        ScopedProcessCdhash scoped(self.hash, self.codeLength);
        PeerAdmission admission = resolvePeerIdentity(-1, layer);
        expectVerdict(admission, item.reason, item.path, item.hash);
        EXPECT_EQ(layer.calls, std::vector<std::string>(order.begin(), order.begin() + item.callsMade));
        // The signature is checked against the very length that was judged.
        if (layer.lengthValidated) {
            EXPECT_EQ(layer.lengthValidated, layer.codeLength);
        }
    }
}

}  // namespace
}  // namespace sentrel
