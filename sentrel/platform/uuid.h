// Random UUIDs as text, for the unique names of staged and backup files.
#pragma once

#include <string>

namespace sentrel::platform {

enum class UuidCase { upper, lower };

// Through libuuid, which the program does not link: it is loaded at the first call, and a
// missing one ends the program (shared_library.h).
[[nodiscard]] std::string randomUuid(UuidCase letterCase);

// Loads libuuid now, as the first randomUuid would: the daemon does so before it listens.
void loadUuidLibrary();

}  // namespace sentrel::platform
