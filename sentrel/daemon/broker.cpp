#include "sentrel/daemon/broker.h"

#include <exception>
#include <utility>

#include "sentrel/trust/diagnostics.h"
#include "sentrel/trust/sealed_store.h"

namespace sentrel {

Broker::Broker() : startupOpInspection_(opBinaryState(std::nullopt, true)) {}

OpBinaryInspection Broker::opBinaryStatus() const {
    if (startupOpInspection_.state == OpBinaryState::ready && startupOpInspection_.identity) {
        return opBinaryState(startupOpInspection_.identity, false);
    }
    return startupOpInspection_;
}

bool Broker::isLocked() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !tokenBytes_.has_value();
}

bool Broker::unlock(std::string_view password) {
    if (opBinaryStatus().state != OpBinaryState::ready) return false;
    SecretBytes decrypted;
    try {
        decrypted = decryptFromFile(password);
    } catch (...) {
        // Which failure it was (file, header, password, text) is deliberately not told.
        return false;
    }
    if (decrypted.empty()) return false;
    std::optional<platform::ExcludedFromDumps> held = platform::ExcludedFromDumps::copyOf(decrypted.view());
    // The decrypted bytes are wiped as they go; only the held copy stays.
    decrypted.wipe();
    if (!held) return false;
    const bool lockedInMemory = held->lockedInMemory();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A token held before is wiped first.
        tokenBytes_ = std::move(held);
    }
    // Pages the limit left unlocked hold the token all the same, as on a machine without swap.
    // The user is told once in the daemon's life, when it first happens: every later unlock
    // under the same limit would only repeat it.
    if (!lockedInMemory && !toldOfSwappablePages_.exchange(true)) err(SWAPPABLE_TOKEN_NOTICE);
    return true;
}

void Broker::relock() {
    std::lock_guard<std::mutex> guard(lock_);
    if (tokenBytes_) tokenBytes_->wipe();
    tokenBytes_.reset();
}

BrokerCounters Broker::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return BrokerCounters{served_, refused_};
}

std::optional<SecretBytes> Broker::tokenCopy() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!tokenBytes_) return std::nullopt;
    return SecretBytes(tokenBytes_->data(), tokenBytes_->size());
}

void Broker::countRefused() {
    std::lock_guard<std::mutex> guard(lock_);
    ++refused_;
}

void Broker::countServed(std::int64_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    served_ += count;
}

}  // namespace sentrel
