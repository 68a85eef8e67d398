#include "sentrel/daemon/broker.h"

#include <exception>
#include <utility>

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
    std::lock_guard<std::mutex> guard(lock_);
    // A token held before is wiped first.
    tokenBytes_ = std::move(held);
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
