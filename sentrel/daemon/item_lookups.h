// The two lookups that reach the password manager (Broker::getItem and Broker::getMeta are
// defined beside these helpers), and what they make of op's output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sentrel/trust/root_owned.h"

namespace sentrel {

// The reason of a run that succeeded but gave nothing usable: an empty value, a lone line feed or
// bytes that are not UTF-8 for a value, output that is not a JSON object for metadata. Kept
// apart from "lookup_failed" so that the audit log tells a broken op from an empty field.
inline constexpr std::string_view PROVIDER_OUTPUT_UNUSABLE = "provider_output_unusable";

// The reason of metadata that was not built to the end because its reply could no longer fit
// the reply limit; the request is refused as any reply that is too large.
inline constexpr std::string_view RESPONSE_TOO_LARGE = "response_too_large";

// The reason for a frozen copy that is not ready: "op_binary_" followed by the state's text.
[[nodiscard]] std::string opBinaryReason(OpBinaryState state);

// "op://" + vault + "/" + item + "/" + field, when every segment passes opReferenceSegment.
[[nodiscard]] std::optional<std::string> opReadReference(std::string_view vault, std::string_view item,
                                                         std::string_view field);

// The metadata of an item object as op prints it: "title" (the requested name when missing),
// "category", "updated_at" and "fields" (each with "id", "label", "type" and "has_value"), every
// missing or non-text value as its default. No value of a field and no other key is copied.
// The object's values are only read, never serialised, so any nesting depth is harmless.
// Absent as soon as the metadata built so far, serialised, is longer than MAX_RESPONSE_BYTES:
// the reply that would carry it cannot fit, so nothing more is built (each field entry takes
// far more memory than the few bytes of op's output it may come from).
[[nodiscard]] std::optional<nlohmann::json> itemMetadata(const nlohmann::json& item, std::string_view requestedName);

}  // namespace sentrel
