#include "sentrel/tests/support/commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <tuple>

#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/private_etc.h"

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/signed_fixtures.h"

namespace sentrel::testing {
namespace {

// Each call appends the name and its arguments in brackets to the record: "sudo -n ls" becomes
// "sudo [-n] [ls]". For "wait" the shell execs sleep, so the pid is unchanged and a signal sent to
// it reaches sleep directly.
std::string standInScript(const std::string& name, const std::string& statusVariable) {
    return "#!/bin/sh\n"
           "{ printf '%s' " + name + "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$STAND_IN_RECORD\"\n"
           "echo 'stand-in " + name + " ran'\n"
           "case \"$" + statusVariable + "\" in\n"
           "  signal) kill -TERM $$ ;;\n"
           "  interrupt) kill -INT $$ ;;\n"
           "  wait) exec sleep 120 ;;\n"
           "  '') exit 0 ;;\n"
           "  *) exit \"$" + statusVariable + "\" ;;\n"
           "esac\n";
}

// setsid leaves the child with no controlling terminal and makes it lead its own group, so
// ChildProcess skips setpgid; the wrapped step runs afterwards, and with no step the result is "",
// meaning success.
std::function<std::string()> inSessionOfItsOwn(std::function<std::string()> prepare) {
    return [prepare]() -> std::string {
        if (setsid() < 0) return "setsid failed";
        return prepare ? prepare() : std::string();
    };
}

}  // namespace

void mountOver(const InstalledSystem& system, const std::string& source, const std::string& target) {
    ProcessResult mounted = system.run({"/bin/mount", "--bind", source, target}, RunAs::root);
    // A fatal gtest failure returns from this function only; the caller goes on and must check for
    // failure itself.
    ASSERT_EQ(mounted.exitCode, 0) << "cannot mount " << source << " over " << target << ": " << mounted.standardError;
}

StandIns::StandIns(const InstalledSystem& system) : system_(system), record_(system.home() + "/stand-in-calls") {
    makeDirectory(system.usrLocal() + "/libexec", 0755);
    makeDirectory(system.usrLocal() + "/libexec/stand-in", 0755);
    for (const auto& [name, variable] : {std::pair<std::string, std::string>{"sudo", "STAND_IN_SUDO_STATUS"},
                                         {"systemctl", "STAND_IN_SYSTEMCTL_STATUS"}}) {
        writeFile(system.usrLocal() + "/libexec/stand-in/" + name, standInScript(name, variable), 0755);
        // The script written under usrLocal() is named here by the path mount sees inside the
        // namespace.
        mountOver(system, "/usr/local/libexec/stand-in/" + name, "/usr/bin/" + name);
    }
}

std::vector<std::string> StandIns::environment(const std::vector<std::string>& extra) const {
    // The record's path comes first, then the extra variables, and cleanEnvironment builds the
    // final list for the test user.
    std::vector<std::string> variables = {"STAND_IN_RECORD=" + record_};
    variables.insert(variables.end(), extra.begin(), extra.end());
    return system_.cleanEnvironment(RunAs::testUser, variables);
}

ChildOptions StandIns::options(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extraEnvironment) const {
    ChildOptions options = system_.options(argv);
    // Replaces whatever environment the system's options carried.
    options.environment = environment(extraEnvironment);
    return options;
}

ProcessResult StandIns::run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                            const std::string& standardInput) const {
    // Empty input is /dev/null; other input comes through a shell, whose descriptors the
    // program then inherits.
    std::vector<std::string> wrapped = argv;
    std::vector<std::string> extra = extraEnvironment;
    if (!standardInput.empty()) {
        // Example: argv {sentrel, get} with input "tok" becomes sh -c '...' sh sentrel get; "sh"
        // fills $0 so that "$@" is exactly argv, printf writes the input with no added line feed,
        // and exec makes the program the last process of the pipe.
        wrapped = {"/bin/sh", "-c", "printf '%s' \"$STAND_IN_INPUT\" | exec \"$@\"", "sh"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        extra.push_back("STAND_IN_INPUT=" + standardInput);
    }
    ChildOptions options = this->options(wrapped, extra);
    // Wrapped so that setsid comes before whatever prepare step the system's options set.
    options.prepare = inSessionOfItsOwn(options.prepare);
    return runChild(options);
}

// With no calls there is no record file, so this gives "" instead of reading a missing path.
std::string StandIns::calls() const { return access(record_.c_str(), F_OK) == 0 ? readFile(record_) : ""; }

// The result is ignored: a record that was never written is already clear.
void StandIns::clearCalls() const { unlink(record_.c_str()); }

void writeFirstPolicy(const InstalledSystem& system) {
    makeDirectory(system.usrLocal() + "/etc/sentrel", 0755);
    writeFile(system.usrLocal() + "/etc/sentrel/policy.json", FIRST_POLICY, 0644);
}

void installStandInOp(const InstalledSystem& system) {
    // The helper takes a const system, while installFile and writeAnchors need a mutable one.
    const_cast<InstalledSystem&>(system).installFile(fixturePath("op/signed"), "bin/op");
    const_cast<InstalledSystem&>(system).writeAnchors({testAnchorPublicKeyHex()});
}

void allowTestUserThroughRealSudo(const InstalledSystem& system) {
    const std::string etc = system.etc();
    const std::string sudoers = "Defaults env_reset\n"
                                "Defaults !lecture\n"
                                "root ALL=(ALL:ALL) ALL\n" +
                                std::string(TEST_USER_NAME) + " ALL=(root) NOPASSWD: /usr/local/bin/sentrel\n";
    const std::string shadow = withLine(readFile(etc + "/shadow"), std::string(TEST_USER_NAME) + ":*:20000:0:99999:7:::");
    // ASSERT_EQ returns at the first file that cannot be replaced, leaving the rest untouched.
    for (const auto& [name, contents, mode] : {std::tuple<const char*, std::string, mode_t>{"sudoers", sudoers, 0440},
                                               {"shadow", shadow, 0640}}) {
        const std::string problem = replaceEtcFile(etc, name, contents, mode);
        ASSERT_EQ(problem, "") << "cannot give the namespace its own /etc/" << name;
    }
}

std::string placeDaemonUnit(const InstalledSystem& system) {
    std::string directory = system.home();
    // Each level is created and given to the test user, so the user owns every directory from
    // .config down, not only the unit.
    for (const char* part : {"/.config", "/systemd", "/user"}) {
        directory += part;
        makeDirectory(directory, 0755);
        setOwner(directory, system.uid(), system.gid());
    }
    const std::string unit = directory + "/sentrel.service";
    writeFile(unit, readFile(std::string(SENTREL_SOURCE_DIR) + "/sentrel/sentrel.service"), 0644);
    setOwner(unit, system.uid(), system.gid());
    return unit;
}

const char* const DB_ITEM_JSON =
    R"({"id":"x1","title":"db","category":"DATABASE","updated_at":"2026-12-01T10:00:00Z",)"
    R"("fields":[{"id":"username","label":"username","type":"STRING","value":"admin"},)"
    R"({"id":"password","label":"password","type":"CONCEALED","value":"db-secret"}]})";

TerminalResult provisionAtTerminal(const InstalledSystem& system, const std::string& standardInput,
                                   const std::string& password, const std::string& confirmation,
                                   const std::vector<std::string>& argv) {
    TerminalSession session(system.options(argv), standardInput);
    if (session.waitForTerminal("New unlock password: ")) {
        session.type(password + "\r");
        // The confirmation is typed only for a non-empty password and only when its prompt
        // appears, whose spacing must match exactly; a missing prompt falls through to finish.
        if (!password.empty() && session.waitForTerminal("Confirm            : ")) session.type(confirmation + "\r");
    }
    return session.finish();
}

namespace {

std::vector<nlohmann::json> jsonLinesOf(const std::string& path) {
    std::vector<nlohmann::json> records;
    if (!pathExists(path)) return records;
    std::istringstream lines(readFile(path));
    // A line that fails to parse gives a discarded value instead of throwing.
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line, nullptr, false));
    return records;
}

// Example: "allow db" ending with status 3 gives "allow db failed (3): " and its standard error;
// success gives "", so problem_ stays empty.
std::string step(const std::string& what, const ProcessResult& result) {
    if (result.exitCode == 0) return "";
    return what + " failed (" + std::to_string(result.exitCode) + "): " + result.standardError;
}

}  // namespace

InstalledBroker::InstalledBroker(const BrokerSetup& setup) {
    // Every later step needs a working system, so nothing else is set up.
    if (!system_.ready()) {
        problem_ = system_.problem();
        return;
    }
    standIns_ = std::make_unique<StandIns>(system_);
    writeFirstPolicy(system_);
    installStandInOp(system_);
    // The allows run only after upgrade-op, and each first checks problem_, so the first failure
    // ends set-up.
    problem_ = step("upgrade-op", system_.run({INSTALLED_SENTREL, "upgrade-op", "--source", "/usr/local/bin/op",
                                              "--privileged"}, RunAs::root));
    for (const std::string& item : setup.alsoAllowed) {
        if (!problem_.empty()) return;
        problem_ = step("allow " + item, system_.run({INSTALLED_SENTREL, "allow", item}, RunAs::root));
    }
    if (!problem_.empty()) return;

    // One instructions file per item, named after it, in a directory only the test user can read.
    const std::string steering = system_.home() + "/stand-in-op";
    makeDirectory(steering, 0700);
    setOwner(steering, system_.uid(), system_.gid());
    for (const auto& [item, instructions] : setup.answers) {
        writeFile(steering + "/" + item + ".json", instructions.dump(), 0600);
        setOwner(steering + "/" + item + ".json", system_.uid(), system_.gid());
    }

    // The token, ended by a line feed, arrives on standard input, and the same password is typed
    // at both prompts.
    TerminalResult provisioned = provisionAtTerminal(system_, setup.token + "\n", setup.password, setup.password);
    if (provisioned.exitCode != 0) problem_ = "provision failed: " + provisioned.standardError;
}

InstalledBroker::~InstalledBroker() { stopDaemon(); }

void InstalledBroker::startDaemon() {
    const std::string audit = system_.home() + "/.sentrel/logs/sentrel-audit.jsonl";
    auto starts = [&] {
        std::size_t count = 0;
        for (const nlohmann::json& record : jsonLinesOf(audit)) count += record.value("event", "") == "serve_start";
        return count;
    };
    // Counted before starting, so a record left by an earlier daemon does not count.
    const std::size_t before = starts();
    daemon_ = std::make_unique<ChildProcess>(system_.options({INSTALLED_SENTREL, "serve"}));
    const auto giveUp = std::chrono::steady_clock::now() + GENEROUS_WAIT;
    while (std::chrono::steady_clock::now() < giveUp) {
        if (starts() > before) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // finish waits for the still running daemon until its own timeout, kills its group and then
    // shows what it wrote on standard error.
    ADD_FAILURE() << "the daemon wrote no serve_start record within " << GENEROUS_WAIT.count() << " s: " << daemon_->finish().standardError;
}

void InstalledBroker::stopDaemon() {
    if (!daemon_) return;
    // Killed first so that finish reads to end of file and reaps at once, instead of waiting out
    // its timeout.
    kill(daemon_->pid(), SIGKILL);
    (void)daemon_->finish();
    daemon_.reset();
}

pid_t InstalledBroker::daemonPid() const { return daemon_ ? daemon_->pid() : -1; }

TerminalResult InstalledBroker::unlock(const std::string& password) {
    TerminalSession session(system_.options({INSTALLED_SENTREL, "unlock"}));
    if (session.waitForTerminal("Unlock password: ")) session.type(password + "\r");
    return session.finish();
}

ProcessResult InstalledBroker::sentrel(const std::vector<std::string>& words, const std::string& standardInput) const {
    std::vector<std::string> argv = {INSTALLED_SENTREL};
    argv.insert(argv.end(), words.begin(), words.end());
    return standIns_->run(argv, {}, standardInput);
}

std::vector<nlohmann::json> InstalledBroker::auditRecords() const {
    return jsonLinesOf(system_.home() + "/.sentrel/logs/sentrel-audit.jsonl");
}

std::vector<nlohmann::json> InstalledBroker::opRuns() const {
    return jsonLinesOf(system_.home() + "/stand-in-op/runs.jsonl");
}

}  // namespace sentrel::testing
