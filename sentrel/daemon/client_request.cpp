/*
 * Lets the command-line client reach the daemon at config.SOCK_PATH over a Unix stream socket.
 * connectToDaemon opens and connects the socket. verifyDaemonIdentity waits for the socket file,
 * connects and admits the peer, then sends nothing. request connects, optionally admits the peer,
 * writes one frame and reads one reply frame.
 */
#include "sentrel/daemon/client_request.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/secure_memory.h"
#include "sentrel/platform/unique_fd.h"
#include "sentrel/platform/unix_socket_address.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/code_identity.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/diagnostics.h"

namespace sentrel {
namespace {

// Uses stat, so symbolic links are followed; any stat failure, a dangling link included, counts as
// absent.
[[nodiscard]] bool fileExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// The client waits for the daemon's socket file in counted steps, not by the clock: 25 steps of
// 200 ms, however long each sleep really took.
constexpr useconds_t SOCKET_FILE_WAIT_STEP_MICROSECONDS = 200000;
constexpr int SOCKET_FILE_WAIT_STEPS = 25;

// A socket connected to the daemon at SOCK_PATH, or, with failure set, the reason there is none.
struct DaemonConnection {
    UniqueFd socket;
    std::string failure;
};

// Each check runs only when every earlier one passed, so failure keeps the first reason; the
// descriptor and address checks share one message.
DaemonConnection connectToDaemon() {
    DaemonConnection connection{UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0)), ""};
    if (!connection.socket) {
        connection.failure = "cannot open a socket";
    } else if (!configureSocketIO(connection.socket.get())) {
        connection.failure = "socket path or descriptor is invalid";
    } else if (std::optional<sockaddr_un> address = platform::unixSocketAddress(config.SOCK_PATH); !address) {
        connection.failure = "socket path or descriptor is invalid";
    } else if (connectUnixSocket(connection.socket.get(), *address, SOCKET_FRAME_TIMEOUT_SECONDS) !=
               UnixSocketConnectResult::connected) {
        connection.failure = "daemon not reachable at " + config.SOCK_PATH;
    }
    return connection;
}

}  // namespace

std::optional<std::string> verifyDaemonIdentity() {
    // The file test comes first, so a socket already present costs no sleep. A file that never
    // appears ends the loop after 25 sleeps, and connecting then gives the reason.
    for (int step = 0; !fileExists(config.SOCK_PATH) && step < SOCKET_FILE_WAIT_STEPS; ++step) {
        ::usleep(SOCKET_FILE_WAIT_STEP_MICROSECONDS);
    }
    // Without the file the connect reports the daemon unreachable.
    DaemonConnection connection = connectToDaemon();
    if (!connection.failure.empty()) return connection.failure;
    PeerAdmission admission = resolvePeerIdentity(connection.socket.get());
    if (!admission.admitted()) return "daemon identity refused: " + admission.reason();
    return std::nullopt;
}

std::optional<std::string> request(std::string_view text, bool verifyPeer) {
    DaemonConnection connection = connectToDaemon();
    // The failure reason is dropped here, so the caller cannot tell an unreachable daemon from a
    // bad reply.
    if (!connection.failure.empty()) return std::nullopt;
    const UniqueFd& socket = connection.socket;
    if (verifyPeer) {
        PeerAdmission admission = resolvePeerIdentity(socket.get());
        if (!admission.admitted()) {
            err("refusing to send: daemon identity refused (" + admission.reason() + ")");
            return std::nullopt;
        }
    }
    if (!writeFrame(text, socket.get(), MAX_REQUEST_BYTES)) return std::nullopt;
    std::optional<std::string> reply = readFrame(socket.get(), MAX_RESPONSE_BYTES, CLIENT_RESPONSE_TIMEOUT_SECONDS);
    if (!reply) return std::nullopt;
    // A reply that is not UTF-8 is wiped before it is discarded, since it may hold a secret.
    if (!isValidUtf8(*reply)) {
        platform::wipeString(*reply);
        return std::nullopt;
    }
    return reply;
}

}  // namespace sentrel
