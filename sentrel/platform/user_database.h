// The user database, the only source of the broker's home directory (never the environment).
#pragma once

#include <optional>
#include <string>

namespace sentrel::platform {

// The home field of the effective user's record exactly as stored; absent when there is none.
[[nodiscard]] std::optional<std::string> homeDirectoryOfEffectiveUser();

}  // namespace sentrel::platform
