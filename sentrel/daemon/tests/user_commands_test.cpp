// The user commands as their user runs them: the installed program in a private namespace as the
// test user, passwords typed at a pseudo-terminal, against a real daemon of the same build.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/daemon/socket_transport.h"
#include "sentrel/daemon/user_commands.h"
#include "sentrel/tests/support/child_process.h"
#include "sentrel/tests/support/commands.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/installed_system.h"
#include "sentrel/tests/support/nul_placements.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/signed_fixtures.h"
#include "sentrel/tests/support/terminal_session.h"
#include "sentrel/tests/support/unix_sockets.h"
#include "sentrel/trust/json_text.h"
#include "sentrel/trust/strict_json.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

std::string masterEnc(const InstalledSystem& system) { return system.home() + "/.sentrel/secrets/master.enc"; }
std::string socketPath(const InstalledSystem& system) { return system.home() + "/.sentrel/run/sentrel.sock"; }

// ---------------------------------------------------------------------------------------------
// The reply check of unlock, lock and status
// ---------------------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::optional<std::string> reply;
    int expectedExit;
    std::string expectedError;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ControlReply : public ::testing::TestWithParam<ReplyCase> {};

// A reply that is no object is the daemon being unreachable (3); an object without "ok" true is
// a refusal (4), worded by its "error" when that is a text.
TEST_P(ControlReply, IsAcceptedOnlyWithOkTrue) {
    const ReplyCase& c = GetParam();
    ProcessResult result = runCaptured([&] {
        DaemonControlResponse response = requireDaemonControlResponse(c.reply, "status");
        std::fputs(response.raw.c_str(), stdout);
        return response.object["ok"] == true ? 0 : 99;
    });
    EXPECT_EQ(result.exitCode, c.expectedExit);
    EXPECT_EQ(result.standardError, c.expectedError);
    EXPECT_EQ(result.standardOutput, c.expectedExit == 0 ? *c.reply : "");
}

const std::string UNREACHABLE = "sentrel: status failed: daemon unreachable or returned a bad response\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, ControlReply,
    ::testing::Values(ReplyCase{"absent", std::nullopt, 3, UNREACHABLE},
                      ReplyCase{"not_json", "ok", 3, UNREACHABLE},
                      ReplyCase{"array", R"([{"ok":true}])", 3, UNREACHABLE},
                      ReplyCase{"top_level_string", R"("ok")", 3, UNREACHABLE},
                      ReplyCase{"ok_false_with_error", R"({"ok":false,"error":"bad password"})", 4,
                                "sentrel: status failed: bad password\n"},
                      ReplyCase{"ok_missing", R"({"error":7})", 4, "sentrel: status failed: refused\n"},
                      ReplyCase{"ok_a_text", R"({"ok":"true"})", 4, "sentrel: status failed: refused\n"},
                      ReplyCase{"ok_one", R"({"ok":1})", 4, "sentrel: status failed: refused\n"},
                      ReplyCase{"ok_true", R"({"ok":true,"locked":true})", 0, ""},
                      ReplyCase{"ok_true_padded", " {\"ok\":true}\r\n", 0, ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A reader that stopped at the NUL would take each of these for {"ok":true}.
std::vector<ReplyCase> repliesWithARawNul() {
    static const std::vector<NulPlacement> placements = nulPlacements(R"({"ok":true})");
    std::vector<ReplyCase> cases;
    for (const NulPlacement& placement : placements) {
        cases.push_back({placement.name.c_str(), placement.text, 3, UNREACHABLE});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(NulBytes, ControlReply, ::testing::ValuesIn(repliesWithARawNul()),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---------------------------------------------------------------------------------------------
// Every command against the daemon's states
// ---------------------------------------------------------------------------------------------

enum class DaemonState { none, locked, unlocked };

struct CommandCase {
    const char* name;
    DaemonState state;
    std::vector<std::string> words;
    std::string expectedOutput;  // exact, unless outputObject is set
    std::string expectedError;
    int expectedExit;
    json outputObject = nullptr;  // when set: standard output is one JSON object holding these
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class Command : public ::testing::TestWithParam<CommandCase> {};

const std::string RUN_USAGE = "sentrel: usage: sentrel run --profile NAME -- <command> [args...]\n";
const std::string PRINT_PROFILE = "echo \"API_TOKEN=$API_TOKEN\"; ls /proc/self/fd";

TEST_P(Command, PrintsWhatItsStateCallsFor) {
    const CommandCase& c = GetParam();
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    if (c.state != DaemonState::none) broker.startDaemon();
    if (c.state == DaemonState::unlocked) {
        TerminalResult unlocked = broker.unlock();
        ASSERT_EQ(unlocked.exitCode, 0) << unlocked.standardError;
    }
    ProcessResult result = broker.sentrel(c.words);
    EXPECT_EQ(result.exitCode, c.expectedExit);
    EXPECT_EQ(result.standardError, c.expectedError);
    if (c.outputObject.is_null()) {
        EXPECT_EQ(result.standardOutput, c.expectedOutput);
    } else {
        ASSERT_FALSE(result.standardOutput.empty());
        EXPECT_EQ(result.standardOutput.back(), '\n');
        json printed = json::parse(result.standardOutput, nullptr, false);
        ASSERT_TRUE(printed.is_object()) << result.standardOutput;
        for (const auto& [key, value] : c.outputObject.items()) EXPECT_EQ(printed[key], value) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, Command,
    ::testing::Values(
        CommandCase{"status_without_daemon", DaemonState::none, {"status"}, "",
                    "sentrel: status failed: daemon unreachable or returned a bad response\n", 3},
        CommandCase{"lock_without_daemon", DaemonState::none, {"lock"}, "",
                    "sentrel: lock failed: daemon unreachable or returned a bad response\n", 3},
        CommandCase{"get_without_daemon", DaemonState::none, {"get", "api"}, "", "sentrel: daemon unreachable\n", 3},
        CommandCase{"meta_without_daemon", DaemonState::none, {"meta", "db"}, "", "sentrel: daemon unreachable\n", 3},
        CommandCase{"run_without_daemon", DaemonState::none, {"run", "--profile", "deploy", "--", "/usr/bin/env"}, "",
                    "sentrel: daemon unreachable or returned a bad response\n", 3},
        CommandCase{"get_without_item", DaemonState::none, {"get"}, "", "sentrel: usage: sentrel get <ITEM>\n", 2},
        CommandCase{"meta_without_item", DaemonState::none, {"meta"}, "", "sentrel: usage: sentrel meta <ITEM>\n", 2},
        CommandCase{"status_locked", DaemonState::locked, {"status"}, "", "", 0,
                    json{{"ok", true}, {"locked", true}, {"served", 0}, {"op_binary", "ready"},
                         {"policy_state", "valid"}}},
        CommandCase{"get_locked", DaemonState::locked, {"get", "api"}, "", "sentrel: locked\n", 4},
        CommandCase{"meta_locked", DaemonState::locked, {"meta", "db"}, "", "sentrel: locked\n", 4},
        CommandCase{"run_locked", DaemonState::locked, {"run", "--profile", "deploy", "--", "/usr/bin/env"}, "",
                    "sentrel: locked\n", 4},
        CommandCase{"lock_locked", DaemonState::locked, {"lock"}, "{\"ok\":true}\n", "", 0},
        CommandCase{"status_unlocked", DaemonState::unlocked, {"status"}, "", "", 0,
                    json{{"ok", true}, {"locked", false}, {"audit_ok", true}}},
        CommandCase{"get_unlocked", DaemonState::unlocked, {"get", "api"}, std::string(API_VALUE) + "\n", "", 0},
        CommandCase{"get_sends_the_item_alone", DaemonState::unlocked, {"get", "api", "db", "--x"},
                    std::string(API_VALUE) + "\n", "", 0},
        CommandCase{"get_not_allowlisted", DaemonState::unlocked, {"get", "secret-elsewhere"}, "",
                    "sentrel: not allowlisted\n", 4},
        CommandCase{"get_empty_item", DaemonState::unlocked, {"get", ""}, "", "sentrel: no item\n", 4},
        CommandCase{"meta_not_allowlisted", DaemonState::unlocked, {"meta", "nope"}, "", "sentrel: not allowlisted\n",
                    4},
        CommandCase{"run_unknown_profile", DaemonState::unlocked, {"run", "--profile", "nope", "--", "/usr/bin/env"},
                    "", "sentrel: unknown profile: nope\n", 4},
        CommandCase{"run_missing_command", DaemonState::unlocked,
                    {"run", "--profile", "deploy", "--", "/nonexistent/command"}, "", "sentrel: command exec failed\n",
                    5},
        // The child sees the profile's value and only descriptors 0 to 2 (3 is ls's own listing).
        CommandCase{"run_profile", DaemonState::unlocked,
                    {"run", "--profile", "deploy", "--", "/bin/sh", "-c", PRINT_PROFILE},
                    "API_TOKEN=" + std::string(API_VALUE) + "\n0\n1\n2\n3\n", "", 0},
        CommandCase{"run_exit_status_is_the_commands", DaemonState::unlocked,
                    {"run", "--profile", "deploy", "--", "/bin/sh", "-c", "exit 7"}, "", "", 7},
        // yes ends by SIGPIPE once head has gone; with the signal ignored or blocked it would
        // complain of the broken pipe instead.
        CommandCase{"run_command_keeps_the_default_sigpipe", DaemonState::unlocked,
                    {"run", "--profile", "deploy", "--", "/bin/sh", "-c", "yes | head -n 1"}, "y\n", "", 0},
        CommandCase{"lock_unlocked", DaemonState::unlocked, {"lock"}, "{\"ok\":true}\n", "", 0}),
    [](const auto& instance) { return std::string(instance.param.name); });

// run's shape is checked before anything is sent: the daemon sees no request at all.
TEST(Run, UsageErrorsSendNothing) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    const std::size_t recordsBefore = broker.auditRecords().size();
    const std::vector<std::vector<std::string>> shapes = {
        {"run"},
        {"run", "--profile", "deploy", "--"},
        {"run", "--profile", "", "--", "/usr/bin/env"},
        {"run", "--profile", "deploy", "/usr/bin/env", "x"},
        {"run", "-p", "deploy", "--", "/usr/bin/env"},
        {"run", "--profile=deploy", "--", "/usr/bin/env", "x"},
    };
    for (const auto& words : shapes) {
        ProcessResult result = broker.sentrel(words);
        EXPECT_EQ(result.exitCode, 2) << words.size();
        EXPECT_EQ(result.standardError, RUN_USAGE);
    }
    EXPECT_EQ(broker.auditRecords().size(), recordsBefore);
}

TEST(Run, AMissingCommandFailsAfterTheDaemonAuditedTheEnvironment) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    ASSERT_EQ(broker.unlock().exitCode, 0);
    ProcessResult result = broker.sentrel({"run", "--profile", "deploy", "--", "no-such-command-anywhere"});
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: command exec failed\n");
    std::vector<json> records = broker.auditRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["event"], "run_profile");
    EXPECT_EQ(records.back()["allowed"], true);
}

// The road of one get: the value printed, the token the daemon handed op, and the audit trail.
TEST(Get, ServesTheValueThroughTheFrozenOpAndAuditsIt) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    ASSERT_EQ(broker.unlock().exitCode, 0);
    ProcessResult got = broker.sentrel({"get", "api"});
    ASSERT_EQ(got.exitCode, 0) << got.standardError;
    EXPECT_EQ(got.standardOutput, std::string(API_VALUE) + "\n");
    std::vector<json> runs = broker.opRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json::array({"read", "op://Ops/api/password"}));
    EXPECT_EQ(runs[0]["environment"]["OP_SERVICE_ACCOUNT_TOKEN"], INSTALLED_TOKEN);
    std::vector<std::string> events;
    for (const json& record : broker.auditRecords()) events.push_back(record.value("event", ""));
    EXPECT_EQ(events, (std::vector<std::string>{"serve_start", "unlock", "get"}));
    EXPECT_EQ(broker.auditRecords().back()["item"], "api");
    EXPECT_EQ(broker.auditRecords().back()["allowed"], true);
}

TEST(Meta, PrintsTheFieldLabelsAndTypesIndentedWithoutValues) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    ASSERT_EQ(broker.unlock().exitCode, 0);
    ProcessResult result = broker.sentrel({"meta", "db"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_GT(std::count(result.standardOutput.begin(), result.standardOutput.end(), '\n'), 5);
    EXPECT_NE(result.standardOutput.find("\n  \""), std::string::npos) << "indented";
    EXPECT_EQ(result.standardOutput.find("db-secret"), std::string::npos);
    EXPECT_EQ(result.standardOutput.find("admin"), std::string::npos);
    json printed = json::parse(result.standardOutput, nullptr, false);
    ASSERT_TRUE(printed.is_object()) << result.standardOutput;
    ASSERT_EQ(printed["fields"].size(), 2u);
    EXPECT_EQ(printed["fields"][1]["label"], "password");
    EXPECT_EQ(printed["fields"][1]["type"], "CONCEALED");
}

// A meta reply nested deeper than the broker itself accepts is refused before it is printed:
// printing recurses once per level. The signed frame-peer serves the reply and runs meta as its
// client, since the daemon admits only its own program and never sends such a reply itself.
struct NestedReplyCase {
    const char* name;
    int levels;  // containers in the whole reply, the reply object included
    int expectedExit;
};

void PrintTo(const NestedReplyCase& c, std::ostream* out) { *out << c.name; }

class MetaReply : public ::testing::TestWithParam<NestedReplyCase> {};

TEST_P(MetaReply, NestedPastTheBrokersLimitIsABadResponse) {
    const NestedReplyCase& c = GetParam();
    TempDir dir;
    const std::string socket = dir / "d.sock";
    const std::string framePeer = fixturePath("peer/frame-peer");
    const int arrays = c.levels - 1;
    const std::string reply = R"({"meta":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    ChildProcess daemon(ChildOptions{{framePeer, "serve", socket, reply}, {}, "", {}});
    ASSERT_EQ(daemon.readLine(), "ready") << daemon.finish().standardError;
    ProcessResult result = runProgram({framePeer, "meta", socket, "db"}, {});
    EXPECT_EQ(json::parse(daemon.readLine(), nullptr, false)["received"], R"({"item":"db","op":"meta"})");
    EXPECT_EQ(result.exitCode, c.expectedExit) << result.standardError;
    if (c.expectedExit == 0) {
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(json::parse(result.standardOutput, nullptr, false), json::parse(reply)["meta"]);
    } else {
        EXPECT_EQ(result.standardError, "sentrel: bad response\n");
        EXPECT_TRUE(result.standardOutput.empty()) << result.standardOutput.size() << " bytes printed";
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, MetaReply,
                         ::testing::Values(NestedReplyCase{"at_the_limit", MAX_JSON_NESTING_DEPTH, 0},
                                           NestedReplyCase{"one_past_the_limit", MAX_JSON_NESTING_DEPTH + 1, 4},
                                           // 20 KB, far below the reply limit
                                           NestedReplyCase{"ten_thousand_levels", 10000, 4}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---------------------------------------------------------------------------------------------
// What cannot be printed, or sent, is no success

// The result goes to a standard output that takes nothing: the command stops with the system's
// reason and exit 1, a reader that has gone included (no end by SIGPIPE). By then the daemon has
// already audited get's value as served, as far as it can know.
TEST(StandardOutput, AResultThatCannotBeWrittenIsAFailure) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    ASSERT_EQ(broker.unlock().exitCode, 0);
    // lock comes last: it locks the daemon the others need unlocked.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"status"}, {"get", "api"}, {"meta", "db"},
                                                 {"lock"}}) {
        for (const UnwritableOutput& output : UNWRITABLE_OUTPUTS) {
            SCOPED_TRACE(words[0] + " " + output.name);
            std::vector<std::string> argv = {INSTALLED_SENTREL};
            argv.insert(argv.end(), words.begin(), words.end());
            ProcessResult result = broker.system().run(withStandardOutput(output, argv));
            EXPECT_EQ(result.exitCode, 1) << "128 + 13: ended by SIGPIPE";
            EXPECT_EQ(result.standardError,
                      std::string("sentrel: could not write to standard output: ") + output.reason + "\n");
            if (words[0] == "get") {
                EXPECT_EQ(broker.auditRecords().back()["allowed"], true);
            }
        }
    }
}

// A name that is not UTF-8 has no JSON text; it is refused before anything reaches the daemon,
// which would otherwise see the serialiser's fallback in place of the request.
TEST(Names, ThatAreNotUtf8AreRefusedBeforeAnythingIsSent) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    const std::size_t recordsBefore = broker.auditRecords().size();
    const std::string ITEM_REFUSED = "sentrel: item name is not valid UTF-8\n";
    const std::string PROFILE_REFUSED = "sentrel: profile name is not valid UTF-8\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"get", "\xFF"}, ITEM_REFUSED},
        {{"get", "db\xC3"}, ITEM_REFUSED},                 // a sequence cut short
        {{"meta", "\xED\xA0\x80"}, ITEM_REFUSED},          // an encoded surrogate
        {{"meta", "\xC0\xAF"}, ITEM_REFUSED},              // an overlong "/"
        {{"run", "--profile", "dep\xFEloy", "--", "/usr/bin/env"}, PROFILE_REFUSED},
    };
    for (const auto& [words, expectedError] : cases) {
        SCOPED_TRACE(words[0] + " " + words[words.size() > 3 ? 3 : 1]);
        ProcessResult result = broker.sentrel(words);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.standardError, expectedError);
        EXPECT_EQ(result.standardOutput, "");
    }
    EXPECT_EQ(broker.auditRecords().size(), recordsBefore) << "no request reached the daemon";
}

// A request longer than a frame may carry is the user's input at fault: it is refused as such
// (2) before any connection, measured as the text that would be sent, escapes included; the
// longest that fits is sent. A listener at the socket path that never accepts shows whether the
// client came: one that did is refused by the daemon check (it is no daemon) and exits 3.
TEST(Requests, LongerThanAFrameAreRefusedBeforeAnyConnection) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    for (const char* directory : {"/.sentrel", "/.sentrel/run"}) {
        makeDirectory(system.home() + directory, 0700);
        setOwner(system.home() + directory, system.uid(), system.gid());
    }
    UniqueFd listener = boundSocket(socketPath(system), 16);
    setOwner(socketPath(system), system.uid(), system.gid());
    auto connectionCame = [&] {
        pollfd ready{listener.get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return false;
        UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
        return accepted.valid();
    };
    auto overheadOf = [](const char* op, const char* key) {
        return static_cast<std::size_t>(jsonResponse({{"op", op}, {key, ""}}).size());
    };
    const auto limit = static_cast<std::size_t>(MAX_REQUEST_BYTES);
    const std::size_t getOverhead = overheadOf("get", "item");
    const std::size_t metaOverhead = overheadOf("meta", "item");
    const std::size_t runOverhead = overheadOf("run_profile", "profile");
    const auto run = [](const std::string& name) {
        return std::vector<std::string>{"run", "--profile", name, "--", "/usr/bin/env"};
    };
    struct SizeCase {
        const char* name;
        std::vector<std::string> words;
        std::size_t requestBytes;  // 0: within the limit
    };
    const std::vector<SizeCase> cases = {
        {"get_at_the_limit", {"get", std::string(limit - getOverhead, 'a')}, 0},
        {"get_one_byte_over", {"get", std::string(limit - getOverhead + 1, 'a')}, limit + 1},
        {"get_65600_byte_item", {"get", std::string(65600, 'a')}, 65600 + getOverhead},
        // Each quote is sent as two bytes: an item well below the limit makes a request over it.
        {"get_escapes_over", {"get", std::string((limit - getOverhead) / 2 + 1, '"')},
         getOverhead + 2 * ((limit - getOverhead) / 2 + 1)},
        {"meta_at_the_limit", {"meta", std::string(limit - metaOverhead, 'm')}, 0},
        {"meta_one_byte_over", {"meta", std::string(limit - metaOverhead + 1, 'm')}, limit + 1},
        {"run_at_the_limit", run(std::string(limit - runOverhead, 'p')), 0},
        {"run_one_byte_over", run(std::string(limit - runOverhead + 1, 'p')), limit + 1},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {INSTALLED_SENTREL};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ProcessResult result = system.run(argv);
        EXPECT_EQ(result.standardOutput, "");
        if (c.requestBytes == 0) {
            EXPECT_EQ(result.exitCode, 3) << result.standardError;
            EXPECT_TRUE(connectionCame()) << "the longest request that fits goes to the daemon";
        } else {
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_EQ(result.standardError, "sentrel: request too large: " + std::to_string(c.requestBytes) +
                                                " bytes, more than the 65536 a request may hold\n");
            EXPECT_FALSE(connectionCame()) << "nothing connected";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// An unlock refused for the token file itself

// The daemon answers "bad password" for any token file it cannot open. Its reply stays the first
// line; a second says what is wrong with the file and what to do, and a sound file with a wrong
// password gets none. Each arrangement is undone before the next, and the right password opens
// the restored file at the end.
TEST(Unlock, RefusedForTheTokenFileSaysWhatIsWrongWithIt) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    const InstalledSystem& system = broker.system();
    const std::string master = masterEnc(system);
    const std::string sealed = readFile(master);
    auto place = [&](const std::string& bytes, mode_t mode) {
        (void)::unlink(master.c_str());
        writeFile(master, bytes, mode);
        setOwner(master, system.uid(), system.gid());
    };
    std::string badHeader = sealed;
    badHeader[0] ^= 0x20;
    const std::string again = "; move it away and run sentrel provision to seal the token again\n";
    // The file placed with mode, then given a user entry, after which its mode reads shown.
    auto aclEntryOn = [&](mode_t mode, mode_t shown) {
        return [&place, &sealed, &master, mode, shown] {
            place(sealed, mode);
            addUserAclEntry(master, OTHER_UID);
            ASSERT_EQ(modeOf(master), shown);
        };
    };
    auto aclAndMode = [&](const std::string& mode) {
        return "sentrel: the token file " + master + " carries an extended ACL and has mode " + mode +
               ", not 0600: setfacl -b " + master + " && chmod 600 " + master + "\n";
    };
    struct FileCase {
        const char* name;
        std::function<void()> arrange;
        std::string password;
        std::string secondLine;  // after "sentrel: unlock failed: bad password\n"
        // The line ends in a command that mends the file: run as written, the right password opens it.
        bool commandMends = false;
    };
    const std::vector<FileCase> cases = {
        {"missing", [&] { ASSERT_EQ(::unlink(master.c_str()), 0); }, INSTALLED_PASSWORD,
         "sentrel: there is no token file at " + master + ": run sentrel provision to seal the token\n"},
        {"truncated_below_the_read_limit", [&] { place(sealed.substr(0, 20), 0600); }, INSTALLED_PASSWORD,
         "sentrel: the token file " + master + " is 20 bytes long, too short to hold a sealed token" + again},
        {"truncated_within_the_read_limit", [&] { place(sealed.substr(0, 50), 0600); }, INSTALLED_PASSWORD,
         "sentrel: the token file " + master + " is 50 bytes long, too short to hold a sealed token" + again},
        {"bad_header", [&] { place(badHeader, 0600); }, INSTALLED_PASSWORD,
         "sentrel: the token file " + master + " does not begin with a token file's header" + again},
        {"unprotected_mode", [&] { place(sealed, 0644); }, INSTALLED_PASSWORD,
         "sentrel: the token file " + master + " has mode 0644, not 0600: chmod 600 " + master + "\n", true},
        // The entry's mask shows as group bits: the mode reads 0640, and the ACL is named with it.
        {"acl_entry_on_a_0600_file", aclEntryOn(0600, 0640), INSTALLED_PASSWORD, aclAndMode("0640"), true},
        {"acl_entry_on_a_0644_file", aclEntryOn(0644, 0644), INSTALLED_PASSWORD, aclAndMode("0644"), true},
        {"acl_entry_under_a_0600_mode",
         [&] {
             place(sealed, 0600);
             addUserAclEntry(master, OTHER_UID);
             setMode(master, 0600);
         },
         INSTALLED_PASSWORD, "sentrel: the token file " + master + " carries an extended ACL: setfacl -b " + master + "\n",
         true},
        {"another_owner",
         [&] {
             place(sealed, 0600);
             setOwner(master, 0, 0);
         },
         INSTALLED_PASSWORD,
         "sentrel: the token file " + master + " is owned by uid 0 and must be owned by uid " +
             std::to_string(system.uid()) + ", the user running sentrel: give it back to that user\n"},
        {"second_link",
         [&] {
             place(sealed, 0600);
             ASSERT_EQ(::link(master.c_str(), (master + ".other").c_str()), 0);
         },
         INSTALLED_PASSWORD, "sentrel: the token file " + master + " has 2 links and must have one: remove the other links to it\n"},
        {"symbolic_link",
         [&] {
             place(sealed, 0600);
             ASSERT_EQ(::rename(master.c_str(), (master + ".other").c_str()), 0);
             ASSERT_EQ(::symlink((master + ".other").c_str(), master.c_str()), 0);
         },
         INSTALLED_PASSWORD, "sentrel: the token file " + master + " is not a regular file" + again},
        {"too_large", [&] { place(sealed + std::string(1048577 - sealed.size(), 'x'), 0600); }, INSTALLED_PASSWORD,
         "sentrel: the token file " + master + " is 1048577 bytes long, more than the 1048576 a token file may hold" +
             again},
        {"sound_file_wrong_password", [&] { place(sealed, 0600); }, "not the password", ""},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        TerminalResult result = broker.unlock(c.password);
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_EQ(result.standardError, "sentrel: unlock failed: bad password\n" + c.secondLine);
        EXPECT_EQ(result.standardOutput, "");
        if (c.commandMends) {
            const std::string command = c.secondLine.substr(c.secondLine.rfind(": ") + 2);
            ProcessResult mend = system.run({"/bin/sh", "-c", command});
            ASSERT_EQ(mend.exitCode, 0) << command << ": " << mend.standardError;
            TerminalResult mended = broker.unlock();
            EXPECT_EQ(mended.exitCode, 0) << "after " << command << ": " << mended.standardError;
            ProcessResult locked = broker.sentrel({"lock"});
            EXPECT_EQ(locked.exitCode, 0) << locked.standardError;
        }
        (void)::unlink((master + ".other").c_str());
        place(sealed, 0600);
    }
    TerminalResult right = broker.unlock();
    EXPECT_EQ(right.exitCode, 0) << right.standardError;
    EXPECT_EQ(right.standardOutput, "{\"ok\":true}\n");
}

// ---------------------------------------------------------------------------------------------
// Passwords at the terminal
// ---------------------------------------------------------------------------------------------

TEST(Provision, SealsTheTokenWithNothingEchoed) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    TerminalResult result = provisionAtTerminal(system, "tok\r\nleft over", "pw-one", "pw-one");
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "provisioned " + masterEnc(system) + " (round-trip verified)\n");
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.terminal.find("pw-one"), std::string::npos) << result.terminal;
    EXPECT_NE(result.terminal.find("New unlock password: "), std::string::npos);
    EXPECT_NE(result.terminal.find("Confirm            : "), std::string::npos);
    EXPECT_EQ(modeOf(masterEnc(system)), 0600);
}

struct ProvisionRefusal {
    const char* name;
    std::string input;
    std::string password;
    std::string confirmation;
    std::string expectedError;
    bool confirmationShown;
};

void PrintTo(const ProvisionRefusal& c, std::ostream* out) { *out << c.name; }

class ProvisionRefused : public ::testing::TestWithParam<ProvisionRefusal> {};

TEST_P(ProvisionRefused, WritesNothing) {
    const ProvisionRefusal& c = GetParam();
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    TerminalResult result = provisionAtTerminal(system, c.input, c.password, c.confirmation);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.standardError, c.expectedError);
    EXPECT_EQ(result.standardOutput, "");
    const bool confirmationShown = result.terminal.find("Confirm            : ") != std::string::npos;
    EXPECT_EQ(confirmationShown, c.confirmationShown) << result.terminal;
    EXPECT_FALSE(pathExists(masterEnc(system)));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ProvisionRefused,
    ::testing::Values(
        ProvisionRefusal{"empty_input", "", "pw", "pw", "sentrel: no token on stdin\n", false},
        ProvisionRefusal{"empty_first_line", "\ntoken", "pw", "pw", "sentrel: no token on stdin\n", false},
        ProvisionRefusal{"carriage_return_only", "\r\n", "pw", "pw", "sentrel: no token on stdin\n", false},
        ProvisionRefusal{"empty_password", "token\n", "", "", "sentrel: passwords did not match\n", false},
        ProvisionRefusal{"empty_confirmation", "token\n", "pw", "", "sentrel: passwords did not match\n", true},
        ProvisionRefusal{"different_confirmation", "token\n", "pw", "pW", "sentrel: passwords did not match\n",
                         true}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Without a controlling terminal provision stops at its first prompt, having read the token line
// and not a byte more of its input.
TEST(Provision, WithoutATerminalStopsAfterTheTokenLine) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    StandIns standIns(system);
    ProcessResult result = standIns.run(
        {"/bin/sh", "-c", "/usr/local/bin/sentrel provision; echo \"exit $?\"; exec cat"}, {}, "token\nthe rest");
    EXPECT_EQ(result.standardOutput, "exit 2\nthe rest");
    EXPECT_EQ(result.standardError, "sentrel: " + std::string(NO_TERMINAL_TEXT) + "\n");
    EXPECT_FALSE(pathExists(masterEnc(system)));
}

TEST(Provision, ACtrlCAtThePromptLeavesEchoOnAndNothingWritten) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    TerminalSession session(system.options({INSTALLED_SENTREL, "provision"}), std::string("token\n"));
    ASSERT_TRUE(session.waitForTerminal("New unlock password: "));
    EXPECT_FALSE(session.echoes()) << "echo is off while the password is typed";
    session.type("half");
    ASSERT_TRUE(session.waitUntilReadingTerminal()) << "no read of the terminal after the prompt";
    session.type("\x03");
    TerminalResult result = session.finish();
    EXPECT_EQ(result.terminatingSignal, SIGINT) << result.standardError;
    EXPECT_TRUE(session.echoes()) << "the terminal got its echo back";
    EXPECT_EQ(result.terminal.find("half"), std::string::npos);
    EXPECT_FALSE(pathExists(masterEnc(system)));
}

// What a new terminal is set to, which a program that changed it must have put back.
termios newTerminalSettings() {
    int primary = -1;
    int secondary = -1;
    termios settings{};
    if (::openpty(&primary, &secondary, nullptr, nullptr, nullptr) == 0) (void)::tcgetattr(secondary, &settings);
    if (primary >= 0) ::close(primary);
    if (secondary >= 0) ::close(secondary);
    return settings;
}

void expectSettingsOfANewTerminal(const TerminalSession& session) {
    const std::optional<termios> now = session.settings();
    ASSERT_TRUE(now.has_value()) << "the terminal's settings cannot be read";
    const termios fresh = newTerminalSettings();
    EXPECT_EQ(now->c_lflag, fresh.c_lflag) << "local modes";
    EXPECT_EQ(now->c_iflag, fresh.c_iflag) << "input modes";
}

// Types the token at its prompt and both passwords at theirs.
TerminalResult provisionTypedAtTheTerminal(TerminalSession& session, const std::string& token,
                                           const std::string& password) {
    if (session.waitForTerminal(TOKEN_PROMPT)) {
        EXPECT_FALSE(session.echoes()) << "echo is off while the token is typed";
        session.type(token + "\r");
        if (session.waitForTerminal("New unlock password: ")) {
            session.type(password + "\r");
            if (session.waitForTerminal("Confirm            : ")) session.type(password + "\r");
        }
    } else {
        ADD_FAILURE() << "no token prompt";
    }
    return session.finish();
}

// A token typed at the terminal: prompted for, never shown, and sealed as one from a pipe is (the
// same password unlocks it and the daemon hands op the same token). The terminal is left as it
// was found.
TEST(Provision, ATokenTypedAtTheTerminalIsHiddenAndSealedAsFromAPipe) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    ProcessResult removed = broker.system().run({"/bin/rm", masterEnc(broker.system())});
    ASSERT_EQ(removed.exitCode, 0) << removed.standardError;
    TerminalSession session(broker.system().options({INSTALLED_SENTREL, "provision"}));
    TerminalResult result = provisionTypedAtTheTerminal(session, INSTALLED_TOKEN, INSTALLED_PASSWORD);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "provisioned " + masterEnc(broker.system()) + " (round-trip verified)\n");
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.terminal.find(TOKEN_PROMPT), 0u) << result.terminal;
    EXPECT_EQ(result.terminal.find(INSTALLED_TOKEN), std::string::npos) << result.terminal;
    EXPECT_EQ(result.terminal.find(INSTALLED_PASSWORD), std::string::npos) << result.terminal;
    expectSettingsOfANewTerminal(session);
    EXPECT_EQ(modeOf(masterEnc(broker.system())), 0600);

    broker.startDaemon();
    TerminalResult unlocked = broker.unlock();
    ASSERT_EQ(unlocked.exitCode, 0) << unlocked.standardError;
    ProcessResult got = broker.sentrel({"get", "api"});
    ASSERT_EQ(got.exitCode, 0) << got.standardError;
    EXPECT_EQ(got.standardOutput, std::string(API_VALUE) + "\n");
    std::vector<json> runs = broker.opRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["environment"]["OP_SERVICE_ACCOUNT_TOKEN"], INSTALLED_TOKEN);
}

// From a pipe the token is read as ever: no prompt anywhere, and the terminal only for passwords.
TEST(Provision, ATokenFromAPipeIsReadWithoutAPrompt) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    TerminalResult result = provisionAtTerminal(system, "tok\n", "pw", "pw");
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.terminal.find(TOKEN_PROMPT), std::string::npos) << result.terminal;
    EXPECT_EQ(result.terminal.find("New unlock password: "), 0u) << result.terminal;
}

// A signal that ends provision at the token prompt finds the terminal's mode put back, and the
// process ends by that signal, with nothing written.
struct TokenPromptSignal {
    const char* name;
    int signal;
    std::string keys;  // typed at the prompt; empty: the signal is sent with kill
};

void PrintTo(const TokenPromptSignal& c, std::ostream* out) { *out << c.name; }

class TokenPromptSignalled : public ::testing::TestWithParam<TokenPromptSignal> {};

TEST_P(TokenPromptSignalled, PutsTheTerminalBackAndEndsByTheSignal) {
    const TokenPromptSignal& c = GetParam();
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    TerminalSession session(system.options({INSTALLED_SENTREL, "provision"}));
    ASSERT_TRUE(session.waitForTerminal(TOKEN_PROMPT));
    EXPECT_FALSE(session.echoes()) << "echo is off while the token is typed";
    if (c.keys.empty()) {
        ASSERT_EQ(::kill(session.pid(), c.signal), 0);
    } else {
        session.type(c.keys);
    }
    TerminalResult result = session.finish();
    EXPECT_EQ(result.terminatingSignal, c.signal) << result.standardError;
    EXPECT_EQ(result.terminal.find("half"), std::string::npos) << result.terminal;
    expectSettingsOfANewTerminal(session);
    EXPECT_FALSE(pathExists(masterEnc(system)));
}

INSTANTIATE_TEST_SUITE_P(Signals, TokenPromptSignalled,
                         ::testing::Values(TokenPromptSignal{"ctrl_c_after_half_a_token", SIGINT, "half\x03"},
                                           TokenPromptSignal{"ctrl_backslash_after_half_a_token", SIGQUIT, "half\x1c"},
                                           TokenPromptSignal{"sigint", SIGINT, ""},
                                           TokenPromptSignal{"sigterm", SIGTERM, ""},
                                           TokenPromptSignal{"sighup", SIGHUP, ""}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A stop at the token prompt puts the terminal back and takes its course; going on again (at once
// here: the system drops the stop of a program that no shell could resume) provision shows the
// prompt again with echo off, and the token typed then is sealed.
TEST(Provision, AStopAtTheTokenPromptShowsThePromptAgainAfterwards) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    ProcessResult removed = broker.system().run({"/bin/rm", masterEnc(broker.system())});
    ASSERT_EQ(removed.exitCode, 0) << removed.standardError;
    TerminalSession session(broker.system().options({INSTALLED_SENTREL, "provision"}));
    ASSERT_TRUE(session.waitForTerminal(TOKEN_PROMPT));
    ASSERT_EQ(::kill(session.pid(), SIGTSTP), 0);
    TerminalResult result = provisionTypedAtTheTerminal(session, INSTALLED_TOKEN, INSTALLED_PASSWORD);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.terminal.find(INSTALLED_TOKEN), std::string::npos) << result.terminal;
    expectSettingsOfANewTerminal(session);
    broker.startDaemon();
    TerminalResult unlocked = broker.unlock();
    EXPECT_EQ(unlocked.exitCode, 0) << unlocked.standardError;
}

// A terminal keeps 4,095 bytes of a line and drops what is typed past them without a sign: a line
// that long is refused rather than sealed, and one a byte shorter is sealed whole.
TEST(Provision, ATerminalLineAsLongAsATerminalKeepsIsRefused) {
    for (const std::size_t length : {std::size_t{4094}, std::size_t{4095}, std::size_t{5000}}) {
        SCOPED_TRACE(length);
        InstalledSystem system;
        ASSERT_TRUE(system.ready()) << system.problem();
        TerminalSession session(system.options({INSTALLED_SENTREL, "provision"}));
        const std::string token(length, 't');
        TerminalResult result = provisionTypedAtTheTerminal(session, token, "pw");
        if (length < 4095) {
            EXPECT_EQ(result.exitCode, 0) << result.standardError;
            EXPECT_TRUE(pathExists(masterEnc(system)));
        } else {
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_EQ(result.standardError,
                      "sentrel: the token line reached the 4095 bytes a terminal keeps of a line, so it may have "
                      "been cut: give the token on standard input from a file or a pipe\n");
            EXPECT_FALSE(pathExists(masterEnc(system)));
        }
        EXPECT_EQ(result.terminal.find("ttt"), std::string::npos);
        expectSettingsOfANewTerminal(session);
    }
}

// The terminal read keeps 1,023 bytes: a 1,500-character password seals under its first 1,023,
// and unlocks with exactly those.
TEST(Unlock, APasswordKeepsItsFirst1023Characters) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    const std::string typed(1500, 'k');
    ProcessResult removed = broker.system().run({"/bin/rm", masterEnc(broker.system())});
    ASSERT_EQ(removed.exitCode, 0) << removed.standardError;
    TerminalResult provisioned =
        provisionAtTerminal(broker.system(), std::string(INSTALLED_TOKEN) + "\n", typed, typed);
    ASSERT_EQ(provisioned.exitCode, 0) << provisioned.standardError;
    broker.startDaemon();
    TerminalResult shorter = broker.unlock(std::string(1022, 'k'));
    EXPECT_EQ(shorter.exitCode, 4);
    EXPECT_EQ(shorter.standardError, "sentrel: unlock failed: bad password\n");
    TerminalResult kept = broker.unlock(std::string(1023, 'k'));
    EXPECT_EQ(kept.exitCode, 0) << kept.standardError;
    EXPECT_EQ(kept.standardOutput, "{\"ok\":true}\n");
}

TEST(Unlock, PrintsTheDaemonsReplyAndRefusesAWrongOrEmptyPassword) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    TerminalResult wrong = broker.unlock("not it");
    EXPECT_EQ(wrong.exitCode, 4);
    EXPECT_EQ(wrong.standardError, "sentrel: unlock failed: bad password\n");
    TerminalResult empty = broker.unlock("");
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_EQ(empty.standardError, "sentrel: no password\n");
    TerminalResult right = broker.unlock();
    EXPECT_EQ(right.exitCode, 0) << right.standardError;
    EXPECT_EQ(right.standardOutput, "{\"ok\":true}\n");
    EXPECT_EQ(right.terminal.find(INSTALLED_PASSWORD), std::string::npos) << right.terminal;
}

TEST(Unlock, WithoutADaemonRefusesAfterWaitingAndNeverPrompts) {
    InstalledSystem system;
    ASSERT_TRUE(system.ready()) << system.problem();
    const auto started = std::chrono::steady_clock::now();
    TerminalSession session(system.options({INSTALLED_SENTREL, "unlock"}));
    TerminalResult result = session.finish();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(result.standardError, "sentrel: refusing to send: daemon not reachable at " + socketPath(system) +
                                        ". Not prompting for a password.\n");
    EXPECT_EQ(result.terminal, "");
    EXPECT_GE(waited, std::chrono::milliseconds(4500)) << "the client waits for the socket file";
}

TEST(Unlock, WithoutATerminalRefusesAfterCheckingTheDaemon) {
    InstalledBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    broker.startDaemon();
    ProcessResult result = broker.sentrel({"unlock"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.standardError, "sentrel: " + std::string(NO_TERMINAL_TEXT) + "\n");
}

}  // namespace
}  // namespace sentrel
