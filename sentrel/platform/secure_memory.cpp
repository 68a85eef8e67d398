#include "sentrel/platform/secure_memory.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace sentrel::platform {

void wipeMemory(void* data, std::size_t length) {
    if (data != nullptr && length > 0) OPENSSL_cleanse(data, length);
}

// Never inlined, and called as the calling convention says: its array must be a frame of its own
// below the caller's, whatever the optimiser learns of the caller. The array is left out of the
// zeroing of uninitialised locals, which would write it all once more before the wipe does.
[[gnu::noinline, gnu::noipa]] void wipeStackBelowCaller() {
    [[gnu::uninitialized]] unsigned char frame[STACK_WIPE_BYTES];
    wipeMemory(frame, sizeof frame);
    // The array's address escapes, so that neither the array nor its wipe is optimised away.
    asm volatile("" : : "r"(frame) : "memory");
}

void wipeString(std::string& text) {
    text.resize(text.capacity());
    wipeMemory(text.data(), text.size());
    text.clear();
}

void appendWiping(std::string& text, const char* data, std::size_t length) {
    if (text.size() + length > text.capacity()) {
        std::string grown;
        grown.reserve(std::max(text.capacity() * 2, text.size() + length));
        grown.append(text);
        wipeString(text);
        text = std::move(grown);
    }
    text.append(data, length);
}

}  // namespace sentrel::platform
