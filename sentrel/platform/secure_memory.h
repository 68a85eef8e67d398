// Wiping secret bytes in a way the optimiser cannot remove.
#pragma once

#include <cstddef>
#include <string>

namespace sentrel::platform {

void wipeMemory(void* data, std::size_t length);

// Wipes a library string's whole buffer (capacity, not just size), for secrets that had to pass
// through a std::string such as a JSON request or reply.
void wipeString(std::string& text);

// Appends to a string that may hold a secret; when the string must grow, its old buffer is wiped
// before it is given up, so no copy of the earlier bytes stays behind in freed memory.
void appendWiping(std::string& text, const char* data, std::size_t length);

}  // namespace sentrel::platform
