#include "sentrel/platform/crypto_library.h"

#include <openssl/crypto.h>

namespace sentrel::platform {

void initialiseCryptoWithoutConfiguration() {
    // A failure here leaves the library unusable, which every caller already meets as a
    // failed operation (an absent hash, a refused seal); start-up itself never fails. Every
    // command pays for what this sets up, so it sets up no more: nothing prints the library's
    // error texts, and the process's memory goes with it at exit, so neither the error-text
    // tables nor the library's clean-up at exit are wanted.
    (void)OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace sentrel::platform
