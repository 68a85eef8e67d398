#include "sentrel/daemon/daemon_loop.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "sentrel/daemon/request_handling.h"
#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/acl.h"
#include "sentrel/platform/core_dumps.h"
#include "sentrel/platform/process_tree.h"
#include "sentrel/platform/register_clearing.h"
#include "sentrel/platform/secure_memory.h"
#include "sentrel/platform/unicode.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/unix_socket_address.h"
#include "sentrel/platform/uuid.h"
#include "sentrel/trust/audit.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/diagnostics.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

constexpr int LISTEN_BACKLOG = 16;
// accept fails at once and for ever while the process or the system is out of descriptors or
// memory; a short pause keeps that from burning a core until the pressure ends.
constexpr long DESCRIPTOR_PRESSURE_PAUSE_NANOSECONDS = 50'000'000;

[[noreturn]] void dieAlreadyServing() {
    die("another sentrel is already serving " + config.SOCK_PATH + "; refusing to start a second instance",
        EXIT_ALREADY_SERVING);
}

// Takes the lock file for the process's life (the descriptor is never closed, and no child gets
// it): a second daemon finds it taken and stops as beside a live daemon.
[[nodiscard]] UniqueFd takeServeLock() {
    const std::string path = config.RUN_DIR + "/" + std::string(SERVE_LOCK_NAME);
    UniqueFd lockFile(sys::open(path.c_str(), OPEN_LOCK_FILE_FLAGS | O_NONBLOCK, 0600));
    struct stat status {};
    if (!lockFile || sys::fstat(lockFile.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid()) {
        die("run directory is missing or unprotected", EXIT_SECURITY);
    }
    while (sys::flock(lockFile.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) dieAlreadyServing();
        die("run directory is missing or unprotected", EXIT_SECURITY);
    }
    return lockFile;
}

[[nodiscard]] bool fileExistsFollowingLinks(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// A file at SOCK_PATH: another daemon answering on it stops this one; a socket of this user
// that nobody answers on is a dead daemon's and goes; anything else stays and stops the start.
void probeStaleSocket(const sockaddr_un& address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!probe) die("cannot open stale-socket probe", EXIT_SECURITY);
    if (!configureSocketIO(probe.get())) {
        probe.reset();
        die("cannot protect stale-socket probe descriptor", EXIT_SECURITY);
    }
    const UnixSocketConnectResult result = connectUnixSocket(probe.get(), address, SOCKET_FRAME_TIMEOUT_SECONDS);
    probe.reset();
    switch (result) {
        case UnixSocketConnectResult::connected:
            dieAlreadyServing();
        case UnixSocketConnectResult::refused: {
            struct stat status {};
            if (::lstat(config.SOCK_PATH.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
                status.st_uid != geteuid() || ::unlink(config.SOCK_PATH.c_str()) != 0) {
                die("stale socket path is unsafe or could not be removed", EXIT_SECURITY);
            }
            return;
        }
        case UnixSocketConnectResult::notFound:
            return;
        case UnixSocketConnectResult::timedOut:
        case UnixSocketConnectResult::failed:
            break;
    }
    die("socket probe was inconclusive; refusing to unlink", EXIT_SECURITY);
}

[[nodiscard]] bool socketFileIsProtected() {
    struct stat status {};
    return ::lstat(config.SOCK_PATH.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 0777) == 0600;
}

void pauseUnderDescriptorPressure(int error) {
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
    timespec pause{0, DESCRIPTOR_PRESSURE_PAUSE_NANOSECONDS};
    ::nanosleep(&pause, nullptr);
}

// One connection, start to end: admit, read one frame, answer, close. Nothing here ends the loop.
// It is a frame of its own below the loop's, never folded into it (noinline) and called exactly
// as the calling convention says (noipa: no assumption drawn from its body, no clone, no
// registers kept across the call that the convention lets it change), so everything it and its
// callees left behind lies below the loop's frame, where the loop wipes, and in registers the
// loop clears.
[[gnu::noinline, gnu::noipa]] void serveConnection(Broker& broker, UniqueFd connection) {
    if (!configureSocketIO(connection.get())) return;
    const PeerAdmission admission = resolvePeerIdentity(connection.get());
    if (!admission.admitted()) {
        (void)auditWithPeer({{"event", "connect_refused"}, {"allowed", false}, {"reason", admission.reason()}},
                            admission.identity());
        (void)writeFrame(PEER_NOT_TRUSTED_REPLY, connection.get(), MAX_RESPONSE_BYTES);
        return;
    }
    std::optional<std::string> body = readFrame(connection.get(), MAX_REQUEST_BYTES, SOCKET_FRAME_TIMEOUT_SECONDS);
    if (!body) return;
    if (!isValidUtf8(*body)) {
        platform::wipeString(*body);
        return;
    }
    std::string reply = broker.handle(*body, admission.identity());
    // The request may hold a password, the reply a secret.
    platform::wipeString(*body);
    (void)writeFrame(reply, connection.get(), MAX_RESPONSE_BYTES);
    platform::wipeString(reply);
}

}  // namespace

void serveCommand() {
    requireHome();
    // The daemon is to hold the token: a crash must not write it to a core file. The process
    // stays dumpable, since peers read its image through /proc.
    platform::disableCoreDumps();
    // A disposition, not a handler: the daemon still has no signal handlers.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    (void)::sigaction(SIGCHLD, &defaultAction, nullptr);
    // Where the kernel refuses op runs a PID namespace of their own, what a run's op leaves
    // behind outside its process group is reparented here as op ends, to be ended with the run.
    // The kernel has had this since Linux 3.4; without it only that fallback loses its reach.
    (void)platform::becomeChildSubreaper();
    // The libraries loaded where they are first needed (ICU for a text beyond ASCII): a missing
    // one ends the daemon here, as it starts, and never halfway through a request.
    (void)platform::unicodeCalls();
    platform::loadACLLibrary();
    platform::loadUuidLibrary();

    for (const std::string* directory : {&config.STATE_DIR, &config.SECRETS_DIR, &config.RUN_DIR, &config.LOG_DIR}) {
        if (!ensurePrivateDirectory(*directory, 0700)) {
            die("private state directory is missing or unprotected", EXIT_SECURITY);
        }
    }
    Broker broker;
    serve(broker);
}

void serve(Broker& broker) {
    if (!ensurePrivateDirectory(config.RUN_DIR, 0700)) die("run directory is missing or unprotected", EXIT_SECURITY);
    const OpBinaryInspection startInspection = broker.opBinaryStatus();
    const std::optional<sockaddr_un> address = platform::unixSocketAddress(config.SOCK_PATH);
    if (!address) die("socket path is too long or invalid", EXIT_SECURITY);

    const UniqueFd serveLock = takeServeLock();
    if (fileExistsFollowingLinks(config.SOCK_PATH)) probeStaleSocket(*address);

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!listener) die("socket() failed");
    if (!setDescriptorCloseOnExec(listener.get())) die("cannot protect listening socket descriptor", EXIT_SECURITY);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        die("bind() failed on " + config.SOCK_PATH);
    }
    if (::chmod(config.SOCK_PATH.c_str(), 0600) != 0) die("socket chmod failed", EXIT_SECURITY);
    if (!socketFileIsProtected()) die("socket metadata is unprotected", EXIT_SECURITY);
    if (::listen(listener.get(), LISTEN_BACKLOG) != 0) die("listen() failed");

    const std::string_view opState = opBinaryStateText(startInspection.state);
    (void)audit({{"event", "serve_start"},
                 {"locked", broker.isLocked()},
                 {"op_binary", opState},
                 {"op_binary_reason", opState},
                 {"provider_ready", startInspection.state == OpBinaryState::ready}});

    for (;;) {
        UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
        if (!connection) {
            pauseUnderDescriptorPressure(errno);
            continue;
        }
        serveConnection(broker, std::move(connection));
        // The connection's frames lay below this one and may have held its password or secret,
        // and so may the registers: the vector ones the C library's copies last used, and the
        // general ones a call may change. The general registers a call must preserve hold what
        // this loop had in them before the connection, since every function the connection ran
        // put back what it found there before it returned; what they held meanwhile was saved
        // in those frames, on the stack wiped here.
        platform::wipeStackBelowCaller();
        platform::clearRegisters();
    }
}

}  // namespace sentrel
