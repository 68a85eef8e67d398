#include "sentrel/platform/keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <optional>
#include <string>

#include "sentrel/platform/shared_library.h"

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

// The functions the keychain calls, looked up in the loaded library; GLib's come from the
// libraries it needs, which the lookup searches after it. The headers give only their types:
// naming a function directly would make the program link the library again.
struct SecretServiceCalls {
    decltype(&::secret_service_get_sync) serviceGet;
    decltype(&::secret_service_clear_sync) serviceClear;
    decltype(&::secret_service_store_sync) serviceStore;
    decltype(&::secret_collection_for_alias_sync) collectionForAlias;
    decltype(&::secret_collection_get_locked) collectionLocked;
    decltype(&::secret_value_new) valueNew;
    decltype(&::secret_value_unref) valueUnref;
    decltype(&::g_dbus_proxy_get_object_path) proxyObjectPath;
    decltype(&::g_object_unref) objectUnref;
    decltype(&::g_error_free) errorFree;
    decltype(&::g_hash_table_new_full) hashTableNew;
    decltype(&::g_hash_table_insert) hashTableInsert;
    decltype(&::g_hash_table_unref) hashTableUnref;
    decltype(&::g_str_hash) stringHash;
    decltype(&::g_str_equal) stringEqual;
    decltype(&::g_strdup) stringCopy;
    decltype(&::g_free) free;
    decltype(&::g_get_user_cache_dir) userCacheDirectory;
    decltype(&::g_get_user_runtime_dir) userRuntimeDirectory;
};

std::optional<SecretServiceCalls> loadSecretService(const std::string& name) {
    std::string problem;
    const std::optional<SharedLibrary> library = SharedLibrary::load(name, problem);
    if (!library) return std::nullopt;
    SecretServiceCalls calls{};
    const bool complete = library->resolve("secret_service_get_sync", calls.serviceGet) &&
                          library->resolve("secret_service_clear_sync", calls.serviceClear) &&
                          library->resolve("secret_service_store_sync", calls.serviceStore) &&
                          library->resolve("secret_collection_for_alias_sync", calls.collectionForAlias) &&
                          library->resolve("secret_collection_get_locked", calls.collectionLocked) &&
                          library->resolve("secret_value_new", calls.valueNew) &&
                          library->resolve("secret_value_unref", calls.valueUnref) &&
                          library->resolve("g_dbus_proxy_get_object_path", calls.proxyObjectPath) &&
                          library->resolve("g_object_unref", calls.objectUnref) &&
                          library->resolve("g_error_free", calls.errorFree) &&
                          library->resolve("g_hash_table_new_full", calls.hashTableNew) &&
                          library->resolve("g_hash_table_insert", calls.hashTableInsert) &&
                          library->resolve("g_hash_table_unref", calls.hashTableUnref) &&
                          library->resolve("g_str_hash", calls.stringHash) &&
                          library->resolve("g_str_equal", calls.stringEqual) &&
                          library->resolve("g_strdup", calls.stringCopy) &&
                          library->resolve("g_free", calls.free) &&
                          library->resolve("g_get_user_cache_dir", calls.userCacheDirectory) &&
                          library->resolve("g_get_user_runtime_dir", calls.userRuntimeDirectory);
    if (!complete) return std::nullopt;
    return calls;
}

// GLib looks for the session bus's socket in the user's runtime directory. Where XDG_RUNTIME_DIR
// names none (no user service manager started the session), GLib takes its cache directory
// (~/.cache, or XDG_CACHE_HOME) in its place and makes it, mode 0700, the first time it is asked,
// only to find no bus there. Asked here, before any connection, GLib keeps its answer and never
// makes the directory again, so one it made now is removed at once, while still empty, and the
// moment in which another program could have made it too is as short as it can be. One that was
// there before (or that cannot be looked at) is never touched.
void askForTheRuntimeDirectoryLeavingNothing(const SecretServiceCalls& calls) {
    const std::string cache = calls.userCacheDirectory();
    struct stat existing {};
    const bool absentBefore = ::lstat(cache.c_str(), &existing) != 0 && errno == ENOENT;
    if (absentBefore && cache == calls.userRuntimeDirectory()) (void)::rmdir(cache.c_str());
}

// Owners of the GLib objects used here, released on every way out.
template <typename T, typename Argument = gpointer>
class Owned {
public:
    Owned(T* object, void (*release)(Argument)) : object_(object), release_(release) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (object_ != nullptr) release_(object_);
    }
    [[nodiscard]] T* get() const { return object_; }
    [[nodiscard]] T** out() { return &object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
    void (*release_)(Argument);
};

using OwnedService = Owned<SecretService>;
using OwnedCollection = Owned<SecretCollection>;
using OwnedError = Owned<GError, GError*>;
using OwnedAttributes = Owned<GHashTable, GHashTable*>;
using OwnedValue = Owned<SecretValue>;

class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::string library) : library_(std::move(library)) {}

    bool deleteGenericPassword(const std::string& service, const std::string& account) override {
        const SecretServiceCalls* calls = loaded();
        if (calls == nullptr) return false;
        OwnedService connection(calls->serviceGet(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr), calls->objectUnref);
        if (!connection) return false;
        OwnedAttributes attributes = attributesFor(*calls, service, account);
        OwnedError error(nullptr, calls->errorFree);
        calls->serviceClear(connection.get(), &GENERIC_PASSWORD_SCHEMA, attributes.get(), nullptr, error.out());
        return !error;
    }

    bool addGenericPassword(const std::string& service, const std::string& account, const SecretBytes& value) override {
        const SecretServiceCalls* calls = loaded();
        if (calls == nullptr) return false;
        OwnedService connection(calls->serviceGet(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr), calls->objectUnref);
        if (!connection) return false;
        // A missing default collection or a locked one would make the service prompt (to create
        // or unlock it), which needs a desktop session; refuse instead.
        OwnedCollection collection(calls->collectionForAlias(connection.get(), SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, nullptr),
                                   calls->objectUnref);
        if (!collection || calls->collectionLocked(collection.get())) return false;
        OwnedAttributes attributes = attributesFor(*calls, service, account);
        OwnedValue secret(calls->valueNew(reinterpret_cast<const gchar*>(value.data()),
                                          static_cast<gssize>(value.size()), "text/plain"),
                          calls->valueUnref);
        OwnedError error(nullptr, calls->errorFree);
        // A collection is a D-Bus proxy (its first member), which names the collection's path.
        gboolean stored = calls->serviceStore(connection.get(), &GENERIC_PASSWORD_SCHEMA, attributes.get(),
                                              calls->proxyObjectPath(&collection.get()->parent), service.c_str(),
                                              secret.get(), nullptr, error.out());
        return stored && !error;
    }

private:
    // The library's functions, loaded on the first call; null when it cannot be loaded.
    const SecretServiceCalls* loaded() {
        if (!attempted_) {
            attempted_ = true;
            calls_ = loadSecretService(library_);
            if (calls_) askForTheRuntimeDirectoryLeavingNothing(*calls_);
        }
        return calls_ ? &*calls_ : nullptr;
    }

    static OwnedAttributes attributesFor(const SecretServiceCalls& calls, const std::string& service,
                                         const std::string& account) {
        GHashTable* attributes = calls.hashTableNew(calls.stringHash, calls.stringEqual, calls.free, calls.free);
        calls.hashTableInsert(attributes, calls.stringCopy("service"), calls.stringCopy(service.c_str()));
        calls.hashTableInsert(attributes, calls.stringCopy("account"), calls.stringCopy(account.c_str()));
        return OwnedAttributes(attributes, calls.hashTableUnref);
    }

    std::string library_;
    bool attempted_ = false;
    std::optional<SecretServiceCalls> calls_;
};

}  // namespace

Keychain& loginKeychain() {
    static SecretServiceKeychain keychain(SECRET_SERVICE_LIBRARY);
    return keychain;
}

std::unique_ptr<Keychain> secretServiceKeychain(const std::string& library) {
    return std::make_unique<SecretServiceKeychain>(library);
}

}  // namespace sentrel::platform
