// Start-up of the crypto library. The program takes no setting from its environment, yet
// OpenSSL reads a configuration file named by OPENSSL_CONF on first use, and such a file can
// load provider modules: foreign code in a process whose identity is its signed code.
#pragma once

namespace sentrel::platform {

// Initialises the crypto library with its built-in defaults and no configuration file. Called
// first at start, before anything uses the library; a later implicit initialisation then reads
// no file either.
void initialiseCryptoWithoutConfiguration();

}  // namespace sentrel::platform
