// The user database: the broker's only source of the home directory (never the environment) and
// of the login name.
#pragma once

#include <optional>
#include <string>

namespace sentrel::platform {

// The home field of the effective user's record exactly as stored; absent when there is none.
[[nodiscard]] std::optional<std::string> homeDirectoryOfEffectiveUser();

// The effective user's login name as the user database records it; absent when there is none.
[[nodiscard]] std::optional<std::string> nameOfEffectiveUser();

}  // namespace sentrel::platform
