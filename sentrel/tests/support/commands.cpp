#include "sentrel/tests/support/commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/signed_fixtures.h"

namespace sentrel::testing {
namespace {

std::string standInScript(const std::string& name, const std::string& statusVariable) {
    return "#!/bin/sh\n"
           "{ printf '%s' " + name + "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$STAND_IN_RECORD\"\n"
           "echo 'stand-in " + name + " ran'\n"
           "case \"$" + statusVariable + "\" in\n"
           "  signal) kill -TERM $$ ;;\n"
           "  '') exit 0 ;;\n"
           "  *) exit \"$" + statusVariable + "\" ;;\n"
           "esac\n";
}

// Mounts source over target inside the system's namespace.
void mountOver(const InstalledSystem& system, const std::string& source, const std::string& target) {
    ProcessResult mounted = system.run({"/bin/mount", "--bind", source, target}, RunAs::root);
    ASSERT_EQ(mounted.exitCode, 0) << "cannot mount " << source << " over " << target << ": " << mounted.standardError;
}

std::function<std::string()> inSessionOfItsOwn(std::function<std::string()> prepare) {
    return [prepare]() -> std::string {
        if (setsid() < 0) return "setsid failed";
        return prepare ? prepare() : std::string();
    };
}

}  // namespace

StandIns::StandIns(const InstalledSystem& system) : system_(system), record_(system.home() + "/stand-in-calls") {
    makeDirectory(system.usrLocal() + "/libexec", 0755);
    makeDirectory(system.usrLocal() + "/libexec/stand-in", 0755);
    for (const auto& [name, variable] : {std::pair<std::string, std::string>{"sudo", "STAND_IN_SUDO_STATUS"},
                                         {"systemctl", "STAND_IN_SYSTEMCTL_STATUS"}}) {
        writeFile(system.usrLocal() + "/libexec/stand-in/" + name, standInScript(name, variable), 0755);
        mountOver(system, "/usr/local/libexec/stand-in/" + name, "/usr/bin/" + name);
    }
}

std::vector<std::string> StandIns::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> variables = {"STAND_IN_RECORD=" + record_};
    variables.insert(variables.end(), extra.begin(), extra.end());
    return system_.cleanEnvironment(RunAs::testUser, variables);
}

ChildOptions StandIns::options(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extraEnvironment) const {
    ChildOptions options = system_.options(argv);
    options.environment = environment(extraEnvironment);
    return options;
}

ProcessResult StandIns::run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                            const std::string& standardInput) const {
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "printf '%s' \"$STAND_IN_INPUT\" | exec \"$@\"", "sh"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    std::vector<std::string> extra = extraEnvironment;
    extra.push_back("STAND_IN_INPUT=" + standardInput);
    ChildOptions options = this->options(wrapped, extra);
    options.prepare = inSessionOfItsOwn(options.prepare);
    return runChild(options);
}

std::string StandIns::calls() const { return access(record_.c_str(), F_OK) == 0 ? readFile(record_) : ""; }

void StandIns::clearCalls() const { unlink(record_.c_str()); }

void writeFirstPolicy(const InstalledSystem& system) {
    makeDirectory(system.usrLocal() + "/etc/sentrel", 0755);
    writeFile(system.usrLocal() + "/etc/sentrel/policy.json", FIRST_POLICY, 0644);
}

void installStandInOp(const InstalledSystem& system) {
    const_cast<InstalledSystem&>(system).installFile(fixturePath("op/signed"), "bin/op");
    const_cast<InstalledSystem&>(system).writeAnchors({testAnchorPublicKeyHex()});
}

void allowTestUserThroughRealSudo(const InstalledSystem& system) {
    const std::string sudoers = system.root() + "/sudoers";
    writeFile(sudoers,
              "Defaults env_reset\n"
              "Defaults !lecture\n"
              "root ALL=(ALL:ALL) ALL\n" +
                  std::string(TEST_USER_NAME) + " ALL=(root) NOPASSWD: /usr/local/bin/sentrel\n",
              0440);
    const std::string shadow = system.root() + "/shadow";
    std::string entries = readFile("/etc/shadow");
    if (!entries.empty() && entries.back() != '\n') entries.push_back('\n');
    writeFile(shadow, entries + TEST_USER_NAME + ":*:20000:0:99999:7:::\n", 0640);
    mountOver(system, sudoers, "/etc/sudoers");
    mountOver(system, shadow, "/etc/shadow");
}

std::string placeDaemonUnit(const InstalledSystem& system) {
    std::string directory = system.home();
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

}  // namespace sentrel::testing
