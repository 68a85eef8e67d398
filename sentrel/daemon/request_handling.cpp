#include "sentrel/daemon/request_handling.h"

#include <algorithm>
#include <vector>

#include "sentrel/daemon/broker.h"
#include "sentrel/daemon/item_lookups.h"
#include "sentrel/daemon/provider_runner.h"
#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/deadlines.h"
#include "sentrel/platform/secure_memory.h"
#include "sentrel/trust/audit.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/json_parse.h"
#include "sentrel/trust/json_text.h"

namespace sentrel {
namespace {

using nlohmann::json;

// The text of a request's key when it is present and a string; a key of another type counts as
// absent.
[[nodiscard]] const std::string* textOf(const json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// A reply text that may carry a secret, wiped on every way out unless it is handed on.
class ReplyText {
public:
    explicit ReplyText(std::string text) : text_(std::move(text)) {}
    ~ReplyText() { platform::wipeString(text_); }
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;

    [[nodiscard]] bool fitsReplyFrame() const { return static_cast<std::int64_t>(text_.size()) <= MAX_RESPONSE_BYTES; }
    [[nodiscard]] std::string release() { return std::move(text_); }

private:
    std::string text_;
};

// Wipes a document's texts when the scope ends, on every way out.
class JsonTextsWipedAtExit {
public:
    explicit JsonTextsWipedAtExit(json& document) : document_(document) {}
    ~JsonTextsWipedAtExit() { wipeJsonTexts(document_); }
    JsonTextsWipedAtExit(const JsonTextsWipedAtExit&) = delete;
    JsonTextsWipedAtExit& operator=(const JsonTextsWipedAtExit&) = delete;

private:
    json& document_;
};

// Relocks a newly unlocked broker on every way out until its unlock record is written.
class RelockUnlessRecorded {
public:
    RelockUnlessRecorded(Broker& broker, bool unlocked) : broker_(broker), pending_(unlocked) {}
    ~RelockUnlessRecorded() {
        if (pending_) broker_.relock();
    }
    RelockUnlessRecorded(const RelockUnlessRecorded&) = delete;
    RelockUnlessRecorded& operator=(const RelockUnlessRecorded&) = delete;

    void recorded() { pending_ = false; }

private:
    Broker& broker_;
    bool pending_;
};

// The serialised reply {"ok":true, key: payload}; the payload's texts are wiped once serialised.
[[nodiscard]] std::string successReply(const char* key, json payload) {
    json reply = {{"ok", true}, {key, std::move(payload)}};
    std::string text = jsonResponse(reply);
    wipeJsonTexts(reply);
    return text;
}

// A profile's entries (variable name, item) in byte order of the variable names.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> sortedEntries(const PolicyProfile& profile) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto* entry : profile.entries()) entries.emplace_back(entry->written, entry->value);
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

bool auditWithPeer(const json& event, const PeerIdentity& identity) {
    json merged = identity.auditFields();
    for (const auto& [key, value] : event.items()) merged[key] = value;
    return audit(merged);
}

std::string refusalReply(std::string_view error) { return jsonResponse({{"ok", false}, {"error", error}}); }

// One request: the peer it came from and the broker it acts on.
class Broker::Request {
public:
    Request(Broker& broker, const PeerIdentity& identity) : broker_(broker), identity_(identity) {}

    [[nodiscard]] std::string answer(std::string_view line) {
        json request = parseJson(line);
        // The request may carry a password.
        JsonTextsWipedAtExit wipe(request);
        const std::string* op = request.is_object() ? textOf(request, "op") : nullptr;
        if (op == nullptr) {
            (void)record({{"event", "bad_request"}, {"allowed", false}});
            return refusalReply("bad request");
        }
        if (*op == "status") return status();
        if (*op == "unlock") return unlock(request);
        if (*op == "lock") return lock();
        if (*op == "get") return itemRequest(request, ItemRequest::value);
        if (*op == "run_profile") return runProfile(request);
        if (*op == "meta") return itemRequest(request, ItemRequest::metadata);
        (void)record({{"event", "unknown_op"}, {"allowed", false}});
        return refusalReply("unknown op");
    }

private:
    enum class ItemRequest { value, metadata };

    [[nodiscard]] bool record(const json& event) { return auditWithPeer(event, identity_); }

    // A gate's refusal: counted first when it counts, then recorded (whatever the record's
    // fate), then replied.
    [[nodiscard]] std::string refuse(json event, std::string_view error, std::string_view reason, bool counts) {
        if (counts) broker_.countRefused();
        event["allowed"] = false;
        event["reason"] = reason;
        (void)record(event);
        return refusalReply(error);
    }

    [[nodiscard]] std::string status() {
        const BrokerCounters counters = broker_.counters();
        const PolicyLoadResult policy = loadPolicy();
        const OpBinaryInspection inspection = broker_.opBinaryStatus();
        (void)record({{"event", "status"}, {"allowed", true}});
        // Read after the record, so that a status record that failed already shows.
        const bool locked = broker_.isLocked();
        const bool auditOk = !config.auditBroken;
        const std::string_view opState = opBinaryStateText(inspection.state);
        return jsonResponse({{"ok", true},
                             {"locked", locked},
                             {"served", counters.served},
                             {"refused", counters.refused},
                             {"policy_state", policyStateText(policy.state())},
                             {"policy_protected", policy.state() == PolicyState::valid},
                             {"audit_ok", auditOk},
                             {"op_binary", opState},
                             {"op_binary_reason", opState}});
    }

    [[nodiscard]] std::string lock() {
        broker_.relock();
        if (!record({{"event", "lock"}, {"allowed", true}})) return refusalReply("locked; audit log unwritable");
        return jsonResponse({{"ok", true}});
    }

    [[nodiscard]] std::string unlock(const json& request) {
        const json event = {{"event", "unlock"}};
        if (OpBinaryState state = broker_.opBinaryStatus().state; state != OpBinaryState::ready) {
            return refuse(event, opBinaryReason(state), opBinaryReason(state), false);
        }
        const std::string* password = textOf(request, "password");
        if (password == nullptr) return refuse(event, "no password", "no_password", false);
        const bool unlocked = broker_.unlock(*password);
        // A token is never kept without the record of its unlock: not when the record is not
        // written, and not when writing it throws (memory running out) on its way to the
        // catch-all reply.
        RelockUnlessRecorded undo(broker_, unlocked);
        if (!record({{"event", "unlock"}, {"ok", unlocked}, {"allowed", unlocked}})) {
            return refusalReply("audit log unwritable; refusing to unlock");
        }
        undo.recorded();
        if (!unlocked) return refusalReply("bad password");
        return jsonResponse({{"ok", true}});
    }

    // The refusal of a gate, or the policy that passed them all.
    struct GateOutcome {
        std::optional<std::string> refusal;
        std::optional<SentrelPolicy> policy;
    };

    // The gates of every request that reaches op, after its name and the audit flag: a frozen copy
    // that is not ready, a locked broker, a policy that does not load. Only the lock gate never
    // counts.
    [[nodiscard]] GateOutcome lookupGates(const json& event, bool opCopyRefusalCounts) {
        if (OpBinaryState state = broker_.opBinaryStatus().state; state != OpBinaryState::ready) {
            return {refuse(event, opBinaryReason(state), opBinaryReason(state), opCopyRefusalCounts), std::nullopt};
        }
        if (broker_.isLocked()) return {refuse(event, "locked", "locked", false), std::nullopt};
        PolicyLoadResult loaded = loadPolicy();
        if (!loaded.policy()) {
            const std::string_view state = policyStateText(loaded.state());
            return {refuse(event, state, state, true), std::nullopt};
        }
        return {std::nullopt, *loaded.policy()};
    }

    // "get" and "meta": the same gates, a different lookup and reply key; only a value counts as
    // served.
    [[nodiscard]] std::string itemRequest(const json& request, ItemRequest kind) {
        const char* eventName = kind == ItemRequest::value ? "get" : "meta";
        const std::string* item = textOf(request, "item");
        if (item == nullptr || item->empty()) return refuse({{"event", eventName}}, "no item", "no_item", false);
        if (config.auditBroken) return refusalReply(AUDIT_UNWRITABLE_REFUSING_TO_SERVE);
        const json event = {{"event", eventName}, {"item", *item}};
        GateOutcome gates = lookupGates(event, /*opCopyRefusalCounts=*/true);
        if (gates.refusal) return std::move(*gates.refusal);
        const SentrelPolicy& policy = *gates.policy;
        const std::string* allowed = *item == WILDCARD_ITEM ? nullptr : policy.items().find(*item);
        if (allowed == nullptr) return refuse(event, "not allowlisted", "not_allowlisted", true);

        json payload;
        std::string reason;
        if (kind == ItemRequest::value) {
            ProviderValueResult result = broker_.getItem(*item, policy);
            if (result.value) payload = std::string(result.value->view());
            reason = std::move(result.reason);
        } else {
            // op is asked for the item as the policy writes it: another spelling of the same text
            // (KELVIN SIGN for K) can name another item in the vault. A value's reference takes
            // ASCII alone, and an ASCII request that is allowed is its entry byte for byte, so
            // "get" keeps the request's text.
            ProviderMetadataResult result = broker_.getMeta(*allowed, policy);
            if (result.metadata) payload = std::move(*result.metadata);
            reason = std::move(result.reason);
        }
        // Metadata whose reply could no longer fit was not built to the end.
        const bool cutShort = payload.is_null() && reason == RESPONSE_TOO_LARGE;
        if (payload.is_null() && !cutShort) {
            json failed = event;
            failed["policy_allowed"] = true;
            return refuse(failed, providerErrorMessage(reason), reason, false);
        }

        ReplyText reply(cutShort ? std::string()
                                 : successReply(kind == ItemRequest::value ? "value" : "meta", std::move(payload)));
        if (cutShort || !reply.fitsReplyFrame()) {
            json tooLarge = event;
            tooLarge["policy_allowed"] = true;
            tooLarge["provider_accessed"] = true;
            return refuse(tooLarge, "response too large", RESPONSE_TOO_LARGE, true);
        }
        if (!record({{"event", eventName}, {"item", *item}, {"allowed", true}})) {
            return refusalReply(AUDIT_UNWRITABLE_REFUSING_TO_SERVE);
        }
        if (kind == ItemRequest::value) broker_.countServed(1);
        return reply.release();
    }

    [[nodiscard]] std::string runProfile(const json& request) {
        const std::string* profileName = textOf(request, "profile");
        if (profileName == nullptr || profileName->empty()) {
            return refuse({{"event", "run_profile"}}, "no profile", "no_profile", false);
        }
        if (config.auditBroken) return refusalReply(AUDIT_UNWRITABLE_REFUSING_TO_SERVE);
        const std::string& name = *profileName;
        const json event = {{"event", "run_profile"}, {"profile", name}};
        GateOutcome gates = lookupGates(event, /*opCopyRefusalCounts=*/false);
        if (gates.refusal) return std::move(*gates.refusal);
        const SentrelPolicy& policy = *gates.policy;
        if (policy.profiles().empty()) {
            return refuse(event, "policy has no profiles", "policy_has_no_profiles", true);
        }
        const auto* profile = policy.profiles().find(name);
        if (profile == nullptr) return refuse(event, "unknown profile: " + name, "unknown_profile", true);
        const auto entries = sortedEntries(profile->value);
        if (entries.empty()) return refuse(event, "empty profile: " + name, "empty_profile", true);
        for (const auto& [variable, item] : entries) {
            if (!policy.items().contains(item)) {
                json offending = event;
                offending["item"] = item;
                return refuse(offending, "profile references non-allowlisted item: " + item,
                              "profile_item_not_allowlisted", true);
            }
        }

        const double deadline = platform::monotonicSeconds() + PROVIDER_TIMEOUT_SECONDS;
        json environment = json::object();
        JsonTextsWipedAtExit wipe(environment);
        json items = json::array();
        for (const auto& [variable, item] : entries) {
            ProviderValueResult result = broker_.getItem(item, policy, deadline);
            if (!result.value) {
                json failed = event;
                failed["item"] = item;
                failed["policy_allowed"] = true;
                return refuse(failed, providerErrorMessage(result.reason) + " for item: " + item, result.reason,
                              true);
            }
            if (!record({{"event", "get"}, {"profile", name}, {"item", item}, {"allowed", true}})) {
                return refusalReply(AUDIT_UNWRITABLE_REFUSING_TO_SERVE);
            }
            environment[variable] = std::string(result.value->view());
            items.push_back(item);
        }

        ReplyText reply(successReply("environment", environment));
        if (!reply.fitsReplyFrame()) {
            return refuse(event, "profile response too large", RESPONSE_TOO_LARGE, true);
        }
        if (!record({{"event", "run_profile"}, {"profile", name}, {"items", items}, {"allowed", true}})) {
            return refusalReply(AUDIT_UNWRITABLE_REFUSING_TO_SERVE);
        }
        broker_.countServed(static_cast<std::int64_t>(entries.size()));
        return reply.release();
    }

    Broker& broker_;
    const PeerIdentity& identity_;
};

std::string Broker::handle(std::string_view line, const PeerIdentity& identity) {
    try {
        Request request(*this, identity);
        return request.answer(line);
    } catch (...) {
        // Nothing here throws by design (no exception escapes the parser or the audit writer);
        // should memory run out, the peer still gets a reply that carries nothing.
        return std::string(RESPONSE_SERIALIZATION_FALLBACK);
    }
}

}  // namespace sentrel
