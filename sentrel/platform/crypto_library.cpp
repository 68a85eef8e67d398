#include "sentrel/platform/crypto_library.h"

#include <openssl/crypto.h>

namespace sentrel::platform {

void initialiseCryptoWithoutConfiguration() {
    // A failure here leaves the library unusable, which every caller already meets as a
    // failed operation (an absent hash, a refused seal); start-up itself never fails.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace sentrel::platform
