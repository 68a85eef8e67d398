/*
 * Builds the broker's fixed configuration for one home directory and decides which home the user
 * database gives counts as usable. fixedConfiguration fills the constant paths and limits, derives
 * the state, secrets, run and log paths from the home, and returns the copy that is assigned to
 * config. usableHome normalises the database's home, and requireHome stops any command that needs
 * a home when none was usable.
 */
#include "sentrel/trust/config.h"

#include "sentrel/platform/user_database.h"
#include "sentrel/trust/diagnostics.h"

namespace sentrel {

Configuration config;

Configuration fixedConfiguration(const std::string& home) {
    Configuration c;
    c.HOME = home;
    c.POLICY_JSON = "/usr/local/etc/sentrel/policy.json";
    c.requiredPolicyOwnerUID = 0;
    c.requiredPolicyGroupGID = 0;
    c.POLICY_PROTECTED_DIRECTORIES = {"/usr/local", "/usr/local/etc", "/usr/local/etc/sentrel"};
    c.FROZEN_OP_PATH = "/usr/local/libexec/sentrel/op";
    c.OP_SOURCE_CANDIDATES = {"/opt/homebrew/bin/op", "/usr/local/bin/op"};
    c.OP_ANCHOR_DIRECTORIES = {"/usr/local"};
    c.OP_MANAGED_DIRECTORIES = {"/usr/local/libexec", "/usr/local/libexec/sentrel"};
    c.requiredFrozenOwnerUID = 0;
    c.requiredFrozenGroupGID = 0;
    c.OP_SIGNATURE_REQUIREMENT =
        std::string("anchor apple generic and certificate leaf[subject.OU] = ") + "\"2BUA8C4S2C\"";
    c.CODE_SIGNING_ANCHORS = "/usr/local/etc/sentrel/code-signing-anchors";
    // An empty home gives empty paths, never "/.sentrel...": home "" makes STATE_DIR "", while
    // "/home/u" makes it "/home/u/.sentrel".
    auto underHome = [&](const char* rest) { return home.empty() ? std::string() : home + rest; };
    c.STATE_DIR = underHome("/.sentrel");
    c.SECRETS_DIR = underHome("/.sentrel/secrets");
    c.RUN_DIR = underHome("/.sentrel/run");
    c.LOG_DIR = underHome("/.sentrel/logs");
    // Each file path is built on its directory's result, so it is empty exactly when that
    // directory is, which is when home is empty.
    c.MASTER_ENC = c.SECRETS_DIR.empty() ? std::string() : c.SECRETS_DIR + "/master.enc";
    c.SOCK_PATH = c.RUN_DIR.empty() ? std::string() : c.RUN_DIR + "/sentrel.sock";
    c.AUDIT_LOG = c.LOG_DIR.empty() ? std::string() : c.LOG_DIR + "/sentrel-audit.jsonl";
    c.MAGIC = "ZQVM";
    c.VERSION = 1;
    c.KDF_ROUNDS = 600000;
    c.MAX_MASTER_ENC_BYTES = 1048576;
    // Reset here so that a fresh configuration holds no verdict about this program's own
    // signature.
    c.processCdhash.reset();
    c.processCodeLength.reset();
    c.auditBroken = false;
    return c;
}

std::optional<std::string> homeOfEffectiveUser() { return usableHome(platform::homeDirectoryOfEffectiveUser()); }

std::optional<std::string> usableHome(std::optional<std::string> home) {
    // An absent, empty or relative home is refused before trimming; "/home/u//" becomes "/home/u".
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    while (!home->empty() && home->back() == '/') home->pop_back();
    // Reached only for a home of nothing but slashes: "///" trims to "" and is refused instead of
    // passing as an empty but present home.
    if (home->empty()) return std::nullopt;
    return home;
}

void requireHome() {
    if (config.HOME.empty()) {
        // Exit code 5 is EXIT_SECURITY; die never returns, so callers may rely on HOME being
        // non-empty afterwards.
        die("no usable home directory for this user in the user database", 5);
    }
}

}  // namespace sentrel
