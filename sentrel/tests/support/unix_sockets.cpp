/*
 * Creates a Unix stream socket bound to path, listening when backlog is not negative, and throws
 * std::runtime_error naming the step that failed.
 */
#include "sentrel/tests/support/unix_sockets.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <stdexcept>

#include "sentrel/platform/unix_socket_address.h"

namespace sentrel::testing {

UniqueFd boundSocket(const std::string& path, int backlog) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
    // An empty optional from unixSocketAddress is reported as a bind failure.
    if (!socket || !address || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        throw std::runtime_error("bind " + path);
    }
    if (backlog >= 0 && ::listen(socket.get(), backlog) != 0) throw std::runtime_error("listen");
    return socket;
}

}  // namespace sentrel::testing
