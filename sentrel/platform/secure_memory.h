// Wiping secret bytes in a way the optimiser cannot remove.
#pragma once

#include <cstddef>
#include <string>

namespace sentrel::platform {

void wipeMemory(void* data, std::size_t length);

// Wipes a library string's whole buffer (capacity, not just size), for secrets that had to pass
// through a std::string such as a JSON request or reply.
void wipeString(std::string& text);

}  // namespace sentrel::platform
