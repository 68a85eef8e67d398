// What the installed daemon's memory and registers hold of the secrets that passed through it,
// read from outside as a process that may trace it would (/proc/<pid>/mem, ptrace's register
// sets): once locked, nothing of the token, of any password typed (a wrong one too), of any value
// served, of any field value or of any op output; while unlocked, between requests, the token
// once, in its own locked pages, and in no register.
#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sentrel/tests/support/commands.h"
#include "sentrel/tests/support/process_memory.h"
#include "sentrel/tests/support/process_registers.h"

namespace sentrel {
namespace {

using nlohmann::json;
using namespace sentrel::testing;

// Random, so that any piece of 16 bytes found in memory, or of 8 in a register, is a copy. The
// passwords are as short as people type, within one block of the password hash, so that they take
// the way a real one takes into the key and its pads; the value served is short enough to live
// inside a string object, without a buffer of its own, and counts in memory where it stands whole.
// The rest are longer than one vector register file's worth of a copy, and not multiples of one.
struct DaemonSecrets {
    std::string token = randomAlphanumeric(884);
    std::string wrongPassword = randomAlphanumeric(13);
    std::string password = randomAlphanumeric(29);
    std::string apiValue = randomAlphanumeric(12);
    std::string username = randomAlphanumeric(520);
    std::string fieldPassword = randomAlphanumeric(604);
    std::string failedOutput = randomAlphanumeric(600);
    std::string floodedOutput = randomAlphanumeric(600);
    std::string stalledOutput = randomAlphanumeric(600);

    [[nodiscard]] std::vector<NamedSecret> named() const {
        return {{"token", token},
                {"wrong unlock password", wrongPassword},
                {"unlock password", password},
                {"served value of api", apiValue},
                {"username field value of db", username},
                {"password field value of db", fieldPassword},
                {"output of an op that failed", failedOutput},
                {"output of an op that printed too much", floodedOutput},
                {"output of an op that timed out", stalledOutput}};
    }

    // The first policy's "api" (also the profile "deploy"), an item with two field values, and
    // three items whose op run fails after printing.
    [[nodiscard]] BrokerSetup setup() const {
        BrokerSetup setup;
        setup.token = token;
        setup.password = password;
        setup.alsoAllowed = {"db", "fails", "floods", "stalls"};
        const json item = {{"id", "x1"},
                           {"title", "db"},
                           {"category", "DATABASE"},
                           {"updated_at", "2026-12-01T10:00:00Z"},
                           {"fields",
                            {{{"id", "username"}, {"label", "username"}, {"type", "STRING"}, {"value", username}},
                             {{"id", "password"}, {"label", "password"}, {"type", "CONCEALED"}, {"value", fieldPassword}}}}};
        // 7,000 copies pass the output limit of 4,194,305 bytes; the stalled run outlives the
        // 15-second limit of a run.
        setup.answers = {
            {"api", {{"stdout", apiValue + "\n"}}},
            {"db", {{"stdout", item.dump()}}},
            {"fails", {{"stdout", failedOutput + "\n"}, {"exit", 1}}},
            {"floods", {{"stdout", floodedOutput}, {"repeat", 7000}}},
            {"stalls", {{"stdout", stalledOutput + "\n"}, {"sleep_after", 60}}},
        };
        return setup;
    }
};

class DaemonMemory : public ::testing::Test {
protected:
    DaemonMemory() : broker_(secrets_.setup()) {}

    void SetUp() override {
        ASSERT_TRUE(broker_.ready()) << broker_.problem();
        // The daemon inherits this process's memory-lock limit; where it is lower than the
        // token's one page needs (a container's limit of 0), it is raised, as root may.
        constexpr rlim_t ENOUGH = 64 * 1024;
        rlimit memoryLock{};
        ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memoryLock), 0);
        if (memoryLock.rlim_cur != RLIM_INFINITY && memoryLock.rlim_cur < ENOUGH) {
            memoryLock.rlim_cur = ENOUGH;
            if (memoryLock.rlim_max != RLIM_INFINITY && memoryLock.rlim_max < ENOUGH) memoryLock.rlim_max = ENOUGH;
            ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &memoryLock), 0);
        }
    }

    // The idle daemon, back in its accept.
    [[nodiscard]] pid_t idleDaemon() {
        const pid_t daemon = broker_.daemonPid();
        EXPECT_TRUE(waitUntilAccepting(daemon)) << "the daemon did not come back to its accept";
        return daemon;
    }

    // Nothing of any secret at all, in memory or in a register.
    void expectNoSecret(const std::string& after) {
        const pid_t daemon = idleDaemon();
        const std::vector<SecretInRegister> inRegisters = findSecretsInRegisters(daemon, secrets_.named());
        const std::vector<SecretRun> runs = findSecrets(daemon, secrets_.named());
        EXPECT_TRUE(runs.empty()) << "after " << after << ", the locked daemon still holds:\n" << describeRuns(runs);
        EXPECT_TRUE(inRegisters.empty()) << "after " << after << ", the locked daemon's registers hold:\n"
                                         << describeRegisterRuns(inRegisters);
    }

    // The whole token once, in pages locked in memory; nothing else of any secret, and nothing in
    // a register.
    void expectOnlyTheHeldToken(const std::string& after) {
        const pid_t daemon = idleDaemon();
        const std::vector<SecretInRegister> inRegisters = findSecretsInRegisters(daemon, secrets_.named());
        const std::vector<SecretRun> runs = findSecrets(daemon, secrets_.named());
        std::vector<SecretRun> held;
        std::vector<SecretRun> others;
        for (const SecretRun& run : runs) {
            const bool whole = run.secret == "token" && run.length == secrets_.token.size();
            (whole && run.mapping.hasFlag("lo") && held.empty() ? held : others).push_back(run);
        }
        EXPECT_EQ(held.size(), 1u) << "after " << after << ", the token is not held whole in locked pages; found:\n"
                                   << describeRuns(runs);
        EXPECT_TRUE(others.empty()) << "after " << after << ", the unlocked daemon holds besides the token:\n"
                                    << describeRuns(others);
        EXPECT_TRUE(inRegisters.empty()) << "after " << after << ", the unlocked daemon's registers hold:\n"
                                         << describeRegisterRuns(inRegisters);
    }

    DaemonSecrets secrets_;
    InstalledBroker broker_;
};

TEST_F(DaemonMemory, KeepsNoSecretPastItsUseAndTheTokenOnlyInLockedPagesWhileUnlocked) {
    broker_.startDaemon();

    TerminalResult refused = broker_.unlock(secrets_.wrongPassword);
    EXPECT_EQ(refused.exitCode, 4) << refused.standardError;
    expectNoSecret("an unlock with a wrong password");

    TerminalResult unlocked = broker_.unlock(secrets_.password);
    ASSERT_EQ(unlocked.exitCode, 0) << unlocked.standardError;
    expectOnlyTheHeldToken("the unlock");

    ProcessResult got = broker_.sentrel({"get", "api"});
    EXPECT_EQ(got.exitCode, 0) << got.standardError;
    EXPECT_EQ(got.standardOutput, secrets_.apiValue + "\n");
    expectOnlyTheHeldToken("a get");

    ProcessResult meta = broker_.sentrel({"meta", "db"});
    EXPECT_EQ(meta.exitCode, 0) << meta.standardError;
    EXPECT_NE(meta.standardOutput.find("CONCEALED"), std::string::npos) << meta.standardOutput;
    expectOnlyTheHeldToken("a meta");

    ProcessResult ran = broker_.sentrel(
        {"run", "--profile", "deploy", "--", "/bin/sh", "-c", "test \"$API_TOKEN\" = \"$1\"", "sh", secrets_.apiValue});
    EXPECT_EQ(ran.exitCode, 0) << ran.standardError;
    expectOnlyTheHeldToken("a run of a profile");

    const struct {
        const char* item;
        const char* error;
    } failedRuns[] = {
        {"fails", "lookup failed"},
        {"floods", "provider output too large"},
        {"stalls", "provider timeout"},
    };
    for (const auto& failed : failedRuns) {
        ProcessResult refusedGet = broker_.sentrel({"get", failed.item});
        EXPECT_EQ(refusedGet.exitCode, 4) << failed.item << ": " << refusedGet.standardError;
        EXPECT_NE(refusedGet.standardError.find(failed.error), std::string::npos)
            << failed.item << ": " << refusedGet.standardError;
        expectOnlyTheHeldToken(std::string("a get whose op run ended in ") + failed.error);
    }

    ProcessResult locked = broker_.sentrel({"lock"});
    EXPECT_EQ(locked.exitCode, 0) << locked.standardError;
    expectNoSecret("the lock");
}

}  // namespace
}  // namespace sentrel
