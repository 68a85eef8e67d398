// The daemon's whole in-memory state: the decrypted token while unlocked, the served and refused
// counters, and the inspection of the frozen op copy taken at start. The one Broker lives as
// long as the daemon; its request handling (request_handling.cpp) and item lookups
// (item_lookups.cpp) work directly on these fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/daemon/provider_runner.h"
#include "sentrel/platform/core_dumps.h"
#include "sentrel/platform/secret_bytes.h"
#include "sentrel/trust/code_identity.h"
#include "sentrel/trust/policy.h"
#include "sentrel/trust/root_owned.h"

namespace sentrel {

struct BrokerCounters {
    std::int64_t served = 0;
    std::int64_t refused = 0;
    friend bool operator==(const BrokerCounters&, const BrokerCounters&) = default;
};

// Said once in a daemon's life, on its standard error (after "sentrel: "), when a token it
// unlocked lies in pages that may be written to swap.
inline constexpr std::string_view SWAPPABLE_TOKEN_NOTICE =
    "the memory-lock limit (RLIMIT_MEMLOCK) refused to lock the unlocked token's pages, which may "
    "be written to swap; raise it (ulimit -l, or LimitMEMLOCK= in the user unit) and restart the daemon";

class Broker {
public:
    // Starts locked, at 0 served and 0 refused, and takes the one signature check of the frozen
    // op copy in the daemon's life.
    Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // The current verdict on the frozen copy: a copy that was ready at start is re-checked (the
    // same file, untouched since, and its protections) without its signature; one that was not
    // stays refused until restart, and so does one written to or re-protected since.
    [[nodiscard]] OpBinaryInspection opBinaryStatus() const;
    [[nodiscard]] bool isLocked() const;
    // True when the token decrypted with password is now held. Refuses without touching the
    // token file unless the op copy is ready; any failure leaves the state as it was. The key
    // derivation runs outside the lock. A token held in pages the memory-lock limit left
    // unlocked is held all the same; the first time that happens, SWAPPABLE_TOKEN_NOTICE goes
    // to standard error.
    [[nodiscard]] bool unlock(std::string_view password);
    // Zeroes the held token in place and drops it; a locked broker stays locked.
    void relock();
    [[nodiscard]] BrokerCounters counters() const;

    // One request line (without its line feed) from an admitted peer → the reply text. Never
    // throws; every outcome, a malformed request included, is a reply, and every decision that
    // matters is audited before a secret is returned.
    [[nodiscard]] std::string handle(std::string_view line, const PeerIdentity& identity);

    // One field of one item through the frozen op copy ("read op://vault/item/field"), under the
    // caller's deadline when one is given (never longer than one run's own limit).
    [[nodiscard]] ProviderValueResult getItem(std::string_view item, const SentrelPolicy& policy,
                                              std::optional<double> providerDeadline = std::nullopt);
    // An item's title, category, update time and field list, without any field value.
    [[nodiscard]] ProviderMetadataResult getMeta(std::string_view item, const SentrelPolicy& policy);

private:
    // A copy of the token taken under the lock, or absent while locked.
    [[nodiscard]] std::optional<SecretBytes> tokenCopy() const;
    void countRefused();
    void countServed(std::int64_t count);

    class Request;

    // In pages that core dumps leave out: the token is held for as long as the broker is unlocked.
    std::optional<platform::ExcludedFromDumps> tokenBytes_;
    mutable std::mutex lock_;
    std::int64_t served_ = 0;
    std::int64_t refused_ = 0;
    std::atomic<bool> toldOfSwappablePages_ = false;
    const OpBinaryInspection startupOpInspection_;
};

}  // namespace sentrel
