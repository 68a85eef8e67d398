// Random UUIDs as text, for the unique names of staged and backup files.
#pragma once

#include <string>

namespace sentrel::platform {

enum class UuidCase { upper, lower };

[[nodiscard]] std::string randomUuid(UuidCase letterCase);

}  // namespace sentrel::platform
