#include "sentrel/platform/keychain.h"

#include <libsecret/secret.h>

namespace sentrel::platform {
namespace {

// Items are matched by their attributes alone, whoever wrote them, as the keychain matches a
// generic password by service and account.
const SecretSchema GENERIC_PASSWORD_SCHEMA = {
    "sentrel.GenericPassword",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Owners of the GLib objects used here, released on every way out.
template <typename T, auto Release>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* object) : object_(object) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (object_ != nullptr) Release(object_);
    }
    [[nodiscard]] T* get() const { return object_; }
    [[nodiscard]] T** out() { return &object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

using OwnedService = Owned<SecretService, g_object_unref>;
using OwnedCollection = Owned<SecretCollection, g_object_unref>;
using OwnedError = Owned<GError, g_error_free>;
using OwnedAttributes = Owned<GHashTable, g_hash_table_unref>;
using OwnedValue = Owned<SecretValue, secret_value_unref>;

OwnedAttributes attributesFor(const std::string& service, const std::string& account) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account.c_str()));
    return OwnedAttributes(attributes);
}

class SecretServiceKeychain final : public Keychain {
public:
    bool deleteGenericPassword(const std::string& service, const std::string& account) override {
        OwnedService connection(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
        if (!connection) return false;
        OwnedAttributes attributes = attributesFor(service, account);
        OwnedError error;
        secret_service_clear_sync(connection.get(), &GENERIC_PASSWORD_SCHEMA, attributes.get(), nullptr, error.out());
        return !error;
    }

    bool addGenericPassword(const std::string& service, const std::string& account, const SecretBytes& value) override {
        OwnedService connection(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
        if (!connection) return false;
        // A missing default collection or a locked one would make the service prompt (to create
        // or unlock it), which needs a desktop session; refuse instead.
        OwnedCollection collection(secret_collection_for_alias_sync(connection.get(), SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, nullptr));
        if (!collection || secret_collection_get_locked(collection.get())) return false;
        OwnedAttributes attributes = attributesFor(service, account);
        OwnedValue secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                           static_cast<gssize>(value.size()), "text/plain"));
        OwnedError error;
        gboolean stored = secret_service_store_sync(
            connection.get(), &GENERIC_PASSWORD_SCHEMA, attributes.get(),
            g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), service.c_str(), secret.get(), nullptr,
            error.out());
        return stored && !error;
    }
};

}  // namespace

Keychain& loginKeychain() {
    static SecretServiceKeychain keychain;
    return keychain;
}

}  // namespace sentrel::platform
