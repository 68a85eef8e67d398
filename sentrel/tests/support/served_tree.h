// Everything a broker needs to serve, in a temporary tree: the root-owned /usr/local with a
// trusted anchor, the signed stand-in op frozen at FROZEN_OP_PATH and a policy; a home with the
// four private directories (as the serve command leaves them) and a token sealed under a known password; and a daemon forked from
// the test program, which (signed, see signed_fixtures.h) the daemon admits as its client.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/tests/support/root_owned_tree.h"

namespace sentrel::testing {

inline constexpr const char* SERVED_TOKEN = "ops_service_token_VALUE";
inline constexpr const char* SERVED_PASSWORD = "correct horse";
// A v2 policy: vault "Ops", field "password", items "db", "api" and "Prod DB", profile "dev"
// with DB_PASSWORD → db and API_KEY → api.
extern const char* const SERVED_POLICY;

class ServedTree {
public:
    // Sets the configuration to the tree (KDF rounds lowered so that unlocking is quick, the
    // process's own hash and code length as processCdhash and processCodeLength) for the object's life.
    ServedTree();
    ~ServedTree();
    ServedTree(const ServedTree&) = delete;
    ServedTree& operator=(const ServedTree&) = delete;

    [[nodiscard]] RootOwnedTree& tree() { return tree_; }
    [[nodiscard]] const std::string& home() const { return config.HOME; }

    // Puts the signed stand-in op (or another fixture) at FROZEN_OP_PATH as freezing would.
    void freezeOp(const char* fixture = SIGNED_OP) const;
    // Seals token under SERVED_PASSWORD into MASTER_ENC.
    void sealToken(std::string_view token = SERVED_TOKEN) const;

    // Instructions for the stand-in op's runs for one item (see fake_op.cpp).
    void steer(const std::string& item, const nlohmann::json& instructions) const;
    // The stand-in op's runs so far: {"argv": [...], "environment": {...}, "descriptors": [...]}.
    [[nodiscard]] std::vector<nlohmann::json> opRuns() const;
    // The audit log's records, in order (none while it is not a regular file).
    [[nodiscard]] std::vector<nlohmann::json> auditRecords() const;
    [[nodiscard]] std::string auditText() const;
    // Makes the audit log unwritable for the daemon (a directory in its place).
    void breakAuditLog() const;

    // Forks a daemon that runs the `serve` command in this tree and waits until it has written
    // "serve_start" (and so listens). beforeServing runs first in the daemon's process, to start
    // it as a parent would (SIGCHLD ignored, as a careless one does; other limits or rights).
    void startDaemon(const std::function<void()>& beforeServing = {});
    // Kills and reaps it (SIGKILL, as nothing else ends it); the socket file stays behind.
    void stopDaemon();
    [[nodiscard]] pid_t daemonPid() const { return daemon_; }

    // A request through the client, identity checked; the reply parsed (null when absent).
    [[nodiscard]] nlohmann::json ask(const nlohmann::json& request) const;

private:
    RootOwnedTree tree_;
    pid_t daemon_ = -1;
};

// The six variables op must see (as the stand-in records them) for a token and the broker's HOME.
[[nodiscard]] nlohmann::json expectedOpEnvironment(std::string_view token);

// A record with the given event, without the keys every record has ("ts" and the peer's audit
// fields), for comparisons that ignore key order.
[[nodiscard]] nlohmann::json withoutCommonKeys(nlohmann::json record);

}  // namespace sentrel::testing
