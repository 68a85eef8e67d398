// The address of a socket at a path: the longest path the broker accepts, and the paths it
// refuses. Connecting to it is tested with the framed transport (socket_transport_test.cpp).
#include "sentrel/platform/unix_socket_address.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sentrel::platform {
namespace {

TEST(UnixSocketAddress, HoldsAPathOfAtMost103BytesFollowedByZeros) {
    std::string longest = "/" + std::string(102, 'p');
    std::optional<sockaddr_un> address = unixSocketAddress(longest);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address->sun_path, longest.size()), longest);
    for (std::size_t i = longest.size(); i < sizeof address->sun_path; ++i) {
        ASSERT_EQ(address->sun_path[i], '\0') << "byte " << i;
    }
}

TEST(UnixSocketAddress, RefusesPathsTheBrokerCannotUse) {
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"104 bytes", "/" + std::string(103, 'p')},
        {"far too long", "/" + std::string(200, 'p')},
        {"zero byte inside", std::string("/tmp/a\0b", 8)},
        {"zero byte first", std::string("\0abc", 4)},
        {"empty", ""},
    };
    for (const auto& [name, path] : refused) {
        EXPECT_FALSE(unixSocketAddress(path).has_value()) << name;
    }
}

}  // namespace
}  // namespace sentrel::platform
