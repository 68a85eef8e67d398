// The user's login keychain, reduced to what the broker needs: generic passwords named by a
// service and an account. The value is the only secret part of an item; service and account are
// plain attributes that anyone who can list the keychain sees.
#pragma once

#include <string>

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

// The Secret Service on the session bus (gnome-keyring and its peers), through libsecret.
[[nodiscard]] Keychain& loginKeychain();

}  // namespace sentrel::platform
