/*
 * Builds a zero-filled AF_UNIX address from a path, and refuses empty paths, paths holding a zero
 * byte, and paths over 103 bytes.
 */
#include "sentrel/platform/unix_socket_address.h"

#include <sys/socket.h>

#include <cstring>

namespace sentrel::platform {

std::optional<sockaddr_un> unixSocketAddress(std::string_view path) {
    constexpr std::size_t LONGEST_PATH = 103;
    if (path.empty() || path.find('\0') != std::string_view::npos || path.size() > LONGEST_PATH) {
        return std::nullopt;
    }
    static_assert(sizeof(sockaddr_un::sun_path) > LONGEST_PATH);
    sockaddr_un address;
    // Zeroing first leaves every byte after the path zero, which terminates it inside sun_path.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

}  // namespace sentrel::platform
