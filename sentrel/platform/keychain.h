// The user's login keychain, reduced to what the broker needs: generic passwords named by a
// service and an account. The value is the only secret part of an item; service and account are
// plain attributes that anyone who can list the keychain sees.
#pragma once

#include <memory>
#include <string>

#include "sentrel/platform/run_time_libraries.h"
#include "sentrel/platform/secret_bytes.h"

namespace sentrel::platform {

class Keychain {
public:
    virtual ~Keychain() = default;

    // Removes every item with this service and account. False when the keychain could not be
    // reached; finding no item is success.
    virtual bool deleteGenericPassword(const std::string& service, const std::string& account) = 0;

    // Stores value under service and account in the user's default keychain, replacing an item
    // with the same service and account. False when the keychain is not reachable, has no
    // default collection, or that collection is locked: nothing prompts.
    [[nodiscard]] virtual bool addGenericPassword(const std::string& service, const std::string& account,
                                                  const SecretBytes& value) = 0;
};

// The library that speaks to the Secret Service, named as the dynamic loader finds it.
inline constexpr const char* SECRET_SERVICE_LIBRARY = SECRET_SERVICE_DEPENDENCY.soname;

// The Secret Service on the session bus (gnome-keyring and its peers), through libsecret. The
// program does not link the library: it is loaded on the first operation, so only a command that
// really writes to the keychain maps it and the dozen libraries it needs (GLib, GIO, libgcrypt
// and theirs), and every other command starts without them. No operation, failed or not, leaves
// behind a directory GLib made for its own use: where no XDG_RUNTIME_DIR is set, GLib makes the
// user's cache directory (~/.cache) to stand in for it, and one that was not there before is
// removed again while still empty.
[[nodiscard]] Keychain& loginKeychain();

// The same keychain through the library named (a name the loader looks up, or a path), loaded
// on the first operation. When it cannot be loaded or lacks a function the keychain calls, every
// operation fails as an unreachable keychain does. Once loaded it stays for the process's life.
[[nodiscard]] std::unique_ptr<Keychain> secretServiceKeychain(const std::string& library);

}  // namespace sentrel::platform
