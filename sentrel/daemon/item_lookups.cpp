#include "sentrel/daemon/item_lookups.h"

#include <utility>

#include "sentrel/daemon/broker.h"
#include "sentrel/daemon/socket_transport.h"
#include "sentrel/platform/secure_memory.h"
#include "sentrel/trust/canonical_text.h"
#include "sentrel/trust/json_parse.h"
#include "sentrel/trust/json_text.h"

namespace sentrel {
namespace {

using nlohmann::json;

[[nodiscard]] std::string textOr(const json& object, const char* key, std::string_view fallback) {
    auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get_ref<const std::string&>();
    return std::string(fallback);
}

[[nodiscard]] bool hasNonEmptyText(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// The field list counts only when it is an array of objects throughout.
[[nodiscard]] const json* fieldObjects(const json& item) {
    auto fields = item.find("fields");
    if (fields == item.end() || !fields->is_array()) return nullptr;
    for (const json& field : *fields) {
        if (!field.is_object()) return nullptr;
    }
    return &*fields;
}

// A field's entry in the metadata: its id, label and type, and whether it has a value.
[[nodiscard]] json fieldEntry(std::string id, std::string label, std::string type, bool hasValue) {
    json entry(json::value_t::object);
    entry.emplace("id", std::move(id));
    entry.emplace("label", std::move(label));
    entry.emplace("type", std::move(type));
    entry.emplace("has_value", hasValue);
    return entry;
}

// The length of value as a reply carries it; 0 for a value without JSON text, whose reply
// the serialiser refuses anyway.
[[nodiscard]] std::size_t serialisedLength(const json& value) {
    std::optional<std::string> text = serializeJson(value);
    return text ? text->size() : 0;
}

[[nodiscard]] std::string lookupFailedReason() {
    return std::string(providerExecutionStateText(ProviderExecutionState::lookupFailed));
}

[[nodiscard]] ProviderMetadataResult metadataResult(const json& document, std::string_view item) {
    std::optional<json> metadata = itemMetadata(document, item);
    if (!metadata) return {std::nullopt, std::string(RESPONSE_TOO_LARGE)};
    return {std::move(metadata), "ready"};
}

// The token as the child's environment gets it: absent while locked or when it is not text.
[[nodiscard]] bool usableToken(const std::optional<SecretBytes>& token) {
    return token.has_value() && isValidUtf8(token->view());
}

}  // namespace

std::string opBinaryReason(OpBinaryState state) { return "op_binary_" + std::string(opBinaryStateText(state)); }

std::optional<std::string> opReadReference(std::string_view vault, std::string_view item, std::string_view field) {
    std::optional<std::string> vaultSegment = opReferenceSegment(vault);
    std::optional<std::string> itemSegment = opReferenceSegment(item);
    std::optional<std::string> fieldSegment = opReferenceSegment(field);
    if (!vaultSegment || !itemSegment || !fieldSegment) return std::nullopt;
    return "op://" + *vaultSegment + "/" + *itemSegment + "/" + *fieldSegment;
}

std::optional<json> itemMetadata(const json& item, std::string_view requestedName) {
    json metadata = {{"title", textOr(item, "title", requestedName)},
                     {"category", textOr(item, "category", "")},
                     {"updated_at", textOr(item, "updated_at", "")},
                     {"fields", json::array()}};
    // The serialised length so far, "[]" of the empty field list included; each entry adds its
    // own text and, after the first, a comma.
    std::size_t length = serialisedLength(metadata);
    if (length > static_cast<std::size_t>(MAX_RESPONSE_BYTES)) return std::nullopt;
    json& fields = metadata["fields"];
    if (const json* objects = fieldObjects(item)) {
        // An entry's text is its empty form's with its three texts counted in: serialising each
        // entry to measure it would cost more than parsing op's whole output.
        const std::size_t emptyEntryLength[] = {serialisedLength(fieldEntry("", "", "", false)),
                                                serialisedLength(fieldEntry("", "", "", true))};
        for (const json& field : *objects) {
            std::string id = textOr(field, "id", "");
            std::string label = textOr(field, "label", "");
            std::string type = textOr(field, "type", "");
            const bool hasValue = hasNonEmptyText(field, "value");
            length += emptyEntryLength[hasValue ? 1 : 0] + serializedTextLength(id) + serializedTextLength(label) +
                      serializedTextLength(type) + (fields.empty() ? 0 : 1);
            if (length > static_cast<std::size_t>(MAX_RESPONSE_BYTES)) return std::nullopt;
            fields.push_back(fieldEntry(std::move(id), std::move(label), std::move(type), hasValue));
        }
    }
    return metadata;
}

ProviderValueResult Broker::getItem(std::string_view item, const SentrelPolicy& policy,
                                    std::optional<double> providerDeadline) {
    std::optional<SecretBytes> token = tokenCopy();
    if (!usableToken(token)) return {std::nullopt, lookupFailedReason()};
    std::optional<std::string> reference = opReadReference(policy.vault(), item, policy.field());
    if (!reference) return {std::nullopt, lookupFailedReason()};
    if (OpBinaryState state = opBinaryStatus().state; state != OpBinaryState::ready) {
        return {std::nullopt, opBinaryReason(state)};
    }
    ProviderExecution run = runProvider({"read", *reference}, token->view(), providerDeadline);
    if (run.state != ProviderExecutionState::ready) {
        return {std::nullopt, std::string(providerExecutionStateText(run.state))};
    }
    std::optional<SecretBytes> value = providerValue(run.output);
    if (!value) return {std::nullopt, std::string(PROVIDER_OUTPUT_UNUSABLE)};
    return {std::move(value), "ready"};
}

ProviderMetadataResult Broker::getMeta(std::string_view item, const SentrelPolicy& policy) {
    std::optional<SecretBytes> token = tokenCopy();
    if (!usableToken(token)) return {std::nullopt, lookupFailedReason()};
    if (OpBinaryState state = opBinaryStatus().state; state != OpBinaryState::ready) {
        return {std::nullopt, opBinaryReason(state)};
    }
    ProviderExecution run = runProvider(
        {"item", "get", std::string(item), "--vault", policy.vault(), "--format", "json"}, token->view());
    if (run.state != ProviderExecutionState::ready) {
        return {std::nullopt, std::string(providerExecutionStateText(run.state))};
    }
    json document = parseJson(run.output.view());
    ProviderMetadataResult result{std::nullopt, std::string(PROVIDER_OUTPUT_UNUSABLE)};
    if (document.is_object()) result = metadataResult(document, item);
    // The document holds every field's value.
    wipeJsonTexts(document);
    return result;
}

}  // namespace sentrel
