// Wiping secret bytes in a way the optimiser cannot remove.
#pragma once

#include <cstddef>
#include <string>

namespace sentrel::platform {

void wipeMemory(void* data, std::size_t length);

// Wipes a library string's whole buffer (capacity, not just size), for secrets that had to pass
// through a std::string such as a JSON request or reply.
void wipeString(std::string& text);

// How deep below its caller's frame wipeStackBelowCaller wipes. The daemon's handling of one
// connection reaches about 76 KiB below its loop (a 64 KiB read buffer of op's output the most of
// it); the rest is room.
inline constexpr std::size_t STACK_WIPE_BYTES = 128 * 1024;

// Zeroes the STACK_WIPE_BYTES of stack below the caller's frame, where the frames of the calls it
// made before lay: their locals, and the registers saved there, may hold a secret they handled.
// A function bound lazily saves the whole vector register file on the stack at its first call,
// and those registers still hold the last bytes a copy moved. The program itself is bound at
// start (-z now), but the C++ library is built without it: its calls into the C library and into
// this program's allocation functions are still bound at their first call, in the middle of a
// connection's work.
void wipeStackBelowCaller();

// Appends to a string that may hold a secret; when the string must grow, its old buffer is wiped
// before it is given up, so no copy of the earlier bytes stays behind in freed memory.
void appendWiping(std::string& text, const char* data, std::size_t length);

}  // namespace sentrel::platform
