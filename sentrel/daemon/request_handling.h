// The message catalogue of the broker's socket protocol: Broker::handle (defined beside these
// helpers) turns one request into one reply through each operation's gates, counts and audits
// every decision, and returns a secret only after its record is written.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sentrel/trust/code_identity.h"

namespace sentrel {

// The reply error of a request refused because the audit log cannot be written.
inline constexpr std::string_view AUDIT_UNWRITABLE_REFUSING_TO_SERVE = "audit log unwritable; refusing to serve";

// Audits event over the peer's audit fields ("exe_path", "cdhash", "identity_verified"); on a
// key clash the event's own value wins. True when the record was written.
[[nodiscard]] bool auditWithPeer(const nlohmann::json& event, const PeerIdentity& identity);

// {"ok":false,"error":error} as reply text.
[[nodiscard]] std::string refusalReply(std::string_view error);

}  // namespace sentrel
