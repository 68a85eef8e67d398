#include "sentrel/platform/secure_memory.h"

#include <openssl/crypto.h>

namespace sentrel::platform {

void wipeMemory(void* data, std::size_t length) {
    if (data != nullptr && length > 0) OPENSSL_cleanse(data, length);
}

void wipeString(std::string& text) {
    text.resize(text.capacity());
    wipeMemory(text.data(), text.size());
    text.clear();
}

}  // namespace sentrel::platform
