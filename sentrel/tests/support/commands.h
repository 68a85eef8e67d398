// What the command-line tests set up around the installed program: recording stand-ins for the
// helpers it starts at fixed paths (sudo, systemctl), the real sudo with a rule of the test's own,
// a first policy file, the stand-in op and the user's daemon unit. Everything is mounted or
// written inside an InstalledSystem's tree and namespace, so nothing on the machine changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/tests/support/installed_system.h"
#include "sentrel/tests/support/terminal_session.h"

namespace sentrel::testing {

// The text every command prints when it needs a password and has no controlling terminal.
inline constexpr const char* NO_TERMINAL_TEXT =
    "refusing to read a password with no controlling terminal (never argv, never a GUI dialog a VNC viewer can read)";

// A first policy file: vault "Ops", field "password", the one item "api", and the profile
// "deploy" with API_TOKEN from "api".
inline constexpr const char* FIRST_POLICY =
    R"({"_schema":"sentrel-policy.v2","vault":"Ops","field":"password","items":["api"],)"
    R"("profiles":{"deploy":{"API_TOKEN":"api"}}})";

// Recording stand-ins mounted over /usr/bin/sudo and /usr/bin/systemctl. Each appends one line
// per call to a record in the test user's home ("sudo [arg] [arg] ..."), prints "stand-in <name>
// ran" on standard output, and ends as STAND_IN_SUDO_STATUS or STAND_IN_SYSTEMCTL_STATUS says:
// a number is its exit status, "signal" ends it with SIGTERM, "interrupt" with SIGINT sent to
// itself alone, "wait" waits 120 s for a signal from outside (a Ctrl-C at the terminal), unset
// is 0.
class StandIns {
public:
    explicit StandIns(const InstalledSystem& system);

    // The environment of run and of terminal sessions: the clean one, the record's path, extra.
    [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

    // Runs argv as the test user in a session of its own (no controlling terminal), standard
    // input the given bytes (empty: /dev/null, and the program inherits descriptors 0 to 2 only).
    ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {},
                      const std::string& standardInput = "") const;

    // Options for argv as the test user with environment(extra), for a terminal session.
    [[nodiscard]] ChildOptions options(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& extraEnvironment = {}) const;

    // Every call recorded so far, one line each; "" when none.
    [[nodiscard]] std::string calls() const;
    void clearCalls() const;

private:
    const InstalledSystem& system_;
    std::string record_;
};

// Mounts source over target inside the system's namespace (a fatal test failure when it cannot).
void mountOver(const InstalledSystem& system, const std::string& source, const std::string& target);

// Writes FIRST_POLICY (root-owned, 0644) as /usr/local/etc/sentrel/policy.json.
void writeFirstPolicy(const InstalledSystem& system);

// The signed stand-in op at /usr/local/bin/op (where op discovery looks) and the test anchor
// key in the anchors file, so that it passes the signature check.
void installStandInOp(const InstalledSystem& system);

// Gives the namespace's /etc a sudoers file (0440) that lets the test user run
// /usr/local/bin/sentrel as root without a password, and a shadow file that knows the test user
// (without it PAM refuses the account).
void allowTestUserThroughRealSudo(const InstalledSystem& system);

// The project's unit file placed where a user puts it, owned by the test user; its path.
std::string placeDaemonUnit(const InstalledSystem& system);

// The token and password the installed broker is provisioned with.
inline constexpr const char* INSTALLED_TOKEN = "ops_installed_token_VALUE";
inline constexpr const char* INSTALLED_PASSWORD = "tr0ub4dor & 3";

// What the stand-in op prints for "api" (a value) and for "db" (an item with two fields).
inline constexpr const char* API_VALUE = "api-secret-value";
extern const char* const DB_ITEM_JSON;

// Runs "sentrel provision" as the test user with token (and what follows it) on standard input
// and the passwords typed at a pseudo-terminal when it prompts for them (an empty confirmation
// is not typed: the program must not ask for it). argv, when given, is the command line that
// runs it (the program under a tracer, say).
TerminalResult provisionAtTerminal(const InstalledSystem& system, const std::string& standardInput,
                                   const std::string& password, const std::string& confirmation,
                                   const std::vector<std::string>& argv = {INSTALLED_SENTREL, "provision"});

// What an installed broker is provisioned with and what its stand-in op answers.
struct BrokerSetup {
    std::string token = INSTALLED_TOKEN;
    std::string password = INSTALLED_PASSWORD;
    // Allowed (as root) besides the first policy's "api".
    std::vector<std::string> alsoAllowed = {"db"};
    // Each item's instructions for the stand-in op (see fake_op.cpp).
    std::vector<std::pair<std::string, nlohmann::json>> answers = {
        {"api", {{"stdout", std::string(API_VALUE) + "\n"}}},
        {"db", {{"stdout", std::string(DB_ITEM_JSON)}}},
    };
};

// A complete installed broker for the test user: root wrote the first policy and froze the
// stand-in op (upgrade-op as root), allowed the setup's items, and the test user provisioned the
// setup's token under its password; the stand-in op answers as the setup says and records its
// runs. By default: "db" allowed, INSTALLED_TOKEN under INSTALLED_PASSWORD, answers for "api"
// and "db".
class InstalledBroker {
public:
    explicit InstalledBroker(const BrokerSetup& setup = BrokerSetup());
    ~InstalledBroker();
    InstalledBroker(const InstalledBroker&) = delete;
    InstalledBroker& operator=(const InstalledBroker&) = delete;

    [[nodiscard]] bool ready() const { return problem_.empty(); }
    [[nodiscard]] const std::string& problem() const { return problem_; }
    [[nodiscard]] const InstalledSystem& system() const { return system_; }

    // "sentrel serve" as the test user; returns once it has written "serve_start".
    void startDaemon();
    void stopDaemon();
    // The daemon's process while it runs, -1 otherwise.
    [[nodiscard]] pid_t daemonPid() const;

    // "sentrel unlock" at a pseudo-terminal, typing password at its prompt.
    TerminalResult unlock(const std::string& password = INSTALLED_PASSWORD);

    // "/usr/local/bin/sentrel" with words, as the test user in a session of its own.
    ProcessResult sentrel(const std::vector<std::string>& words, const std::string& standardInput = "") const;

    [[nodiscard]] std::vector<nlohmann::json> auditRecords() const;
    // The stand-in op's runs: {"argv": [...], "environment": {...}, "descriptors": [...]}.
    [[nodiscard]] std::vector<nlohmann::json> opRuns() const;

private:
    InstalledSystem system_;
    std::unique_ptr<StandIns> standIns_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string problem_;
};

}  // namespace sentrel::testing
