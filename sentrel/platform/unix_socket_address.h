// The address of a Unix-domain socket at a path, within the limits of every platform the broker
// is built for.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string_view>

namespace sentrel::platform {

// The address of a socket at path: absent when the path is empty, holds a zero byte, or is 104
// bytes or longer. The limit is the one of the platform the broker was designed for, so the
// same paths are accepted everywhere. An empty path is refused because it would name Linux's
// abstract socket namespace, which has no file, owner or mode to check.
[[nodiscard]] std::optional<sockaddr_un> unixSocketAddress(std::string_view path);

}  // namespace sentrel::platform
