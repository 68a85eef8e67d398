// The build's signing tool and the fixtures it made: what the build relies on when it signs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/platform/code_signature.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process_memory.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/tests/support/signed_fixtures.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// Puts the tool's path in front as argv[0], so callers pass only the command words; arguments is
// taken by value, so the insert leaves the caller's vector alone.
ProcessResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), SIGNING_TOOL);
    return runProgram(arguments, {});
}

// Runs the whole cycle of key, signed file and check in one tree: each step reads what the one
// before it wrote, so an early failure stops the rest through ASSERT.
TEST(SigningTool, MakesAKeySignsAFileAndReportsWhatItSigned) {
    TempDir tree;
    ASSERT_EQ(tool({"keygen", tree / "k"}).exitCode, 0);
    EXPECT_EQ(modeOf(tree / "k"), 0600u);
    ProcessResult publicKey = tool({"public-key", tree / "k"});
    ASSERT_EQ(publicKey.exitCode, 0) << publicKey.standardError;
    EXPECT_EQ(publicKey.standardOutput, publicKeyHexOf(tree / "k") + "\n");

    writeFile(tree / "prog", "#!/bin/sh\necho hi\n", 0751);
    // Input and output are the same path, so this signs in place; the mode check after it shows
    // that replacing the file kept 0751.
    ProcessResult signing = tool({"sign", tree / "k", "2BUA8C4S2C", tree / "prog", tree / "prog"});
    ASSERT_EQ(signing.exitCode, 0) << signing.standardError;
    EXPECT_EQ(modeOf(tree / "prog"), 0751u) << "signing keeps the file's mode";
    auto signature = platform::validatedStaticSignature(tree / "prog");
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->teamIdentifier, "2BUA8C4S2C");
    EXPECT_EQ(platform::keyHex(signature->signerKey), publicKeyHexOf(tree / "k"));
    // 18 is the length of the script text ("#!/bin/sh\n" is 10, "echo hi\n" is 8), so the
    // signature can only sit after it.
    EXPECT_EQ(readFile(tree / "prog").substr(0, 18), "#!/bin/sh\necho hi\n") << "the code bytes come first, unchanged";

    ProcessResult check = tool({"check", tree / "prog"});
    ASSERT_EQ(check.exitCode, 0);
    // 16 is the length of "team 2BUA8C4S2C\n", the first line of check's report.
    EXPECT_EQ(check.standardOutput.substr(0, 16), "team 2BUA8C4S2C\n");
}

// After every refusal the test reads the file the refusal could have hit and expects the bytes
// from before.
TEST(SigningTool, RefusesWhatWouldLoseOrHideSomething) {
    TempDir tree;
    ASSERT_EQ(tool({"keygen", tree / "k"}).exitCode, 0);
    const std::string key = readFile(tree / "k");
    EXPECT_NE(tool({"keygen", tree / "k"}).exitCode, 0) << "an existing key is never overwritten";
    EXPECT_EQ(readFile(tree / "k"), key);

    writeFile(tree / "prog", "code", 0755);
    ASSERT_EQ(tool({"sign", tree / "k", "adhoc", tree / "prog", tree / "signed"}).exitCode, 0);
    ProcessResult again = tool({"sign", tree / "k", "adhoc", tree / "signed", tree / "twice"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.standardError.find("already signed"), std::string::npos) << again.standardError;

    // An empty team and one of 65 characters are both refused; the size goes into the message,
    // because the two teams look alike in a log.
    for (const std::string& team : {std::string(), std::string(65, 'T')}) {
        EXPECT_NE(tool({"sign", tree / "k", team, tree / "prog", tree / "out"}).exitCode, 0) << team.size();
    }
    // Has the "private" and "public" lines of a key file, but holds one byte of hex in each.
    writeFile(tree / "not-a-key", "private 00\npublic 00\n", 0600);
    EXPECT_NE(tool({"sign", tree / "not-a-key", "adhoc", tree / "prog", tree / "out"}).exitCode, 0);
    EXPECT_EQ(readFile(tree / "prog"), "code") << "a refused signing leaves its input alone";
    // prog was never signed in place here, so check must still fail on it.
    EXPECT_NE(tool({"check", tree / "prog"}).exitCode, 0);
}

// A key file that cannot be read is named with the system's reason, by each command that reads one.
TEST(SigningTool, AKeyFileThatCannotBeReadIsNamedWithTheSystemsReason) {
    TempDir tree;
    writeFile(tree / "prog", "code", 0755);
    struct KeyCase {
        const char* name;
        std::string keyFile;
        std::string reason;
    };
    // A missing file gives ENOENT's text, and a path through a regular file gives ENOTDIR's; both
    // are set against the exact message, reason included.
    const std::vector<KeyCase> keys = {
        {"missing", tree / "absent.key", "No such file or directory"},
        {"beneath_a_file", tree / "prog/k", "Not a directory"},
    };
    for (const KeyCase& key : keys) {
        // Both commands that read a key file are run for each case, so each must report the same
        // way: exit 1, nothing on standard output.
        const std::vector<std::vector<std::string>> commands = {
            {"public-key", key.keyFile}, {"sign", key.keyFile, "adhoc", tree / "prog", tree / "out"}};
        for (const std::vector<std::string>& words : commands) {
            SCOPED_TRACE(std::string(key.name) + " " + words[0]);
            ProcessResult run = tool(words);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.standardOutput, "");
            EXPECT_EQ(run.standardError, "sentrel-sign: cannot read key file " + key.keyFile + ": " + key.reason + "\n");
        }
    }
    // The sign case named out as its output, so finding out absent shows no half-made file was
    // left.
    EXPECT_FALSE(pathExists(tree / "out")) << "nothing was signed";
    EXPECT_EQ(readFile(tree / "prog"), "code");
}

// Installed beside sentrel, the tool is the user's way to sign op: its usage text is what they read.
TEST(SigningTool, PrintsItsUsageOnRequestAndOnAnyCommandLineItDoesNotKnow) {
    for (const char* request : {"help", "--help", "-h"}) {
        ProcessResult help = tool({request});
        EXPECT_EQ(help.exitCode, 0) << request;
        EXPECT_EQ(help.standardError, "") << request;
        for (const char* mention : {"usage: sentrel-sign", "keygen KEYFILE", "public-key KEYFILE",
                                    "sign KEYFILE TEAM INPUT OUTPUT", "check FILE", "2BUA8C4S2C",
                                    "/usr/local/etc/sentrel/code-signing-anchors"}) {
            EXPECT_NE(help.standardOutput.find(mention), std::string::npos) << request << " lacks " << mention;
        }
    }
    // Misuse must print exactly the help text, only on standard error and with exit 2, so the help
    // output is taken once as the reference.
    const ProcessResult help = tool({"help"});
    const std::vector<std::vector<std::string>> misuses = {
        {}, {"frobnicate"}, {"keygen"}, {"sign", "k", "team", "in"}, {"help", "extra"}};
    for (const auto& misuse : misuses) {
        // Labels each case for the messages, e.g. "sign with 3" for the sign case that lacks its
        // output.
        std::string named = misuse.empty() ? "(no words)" : misuse[0] + " with " + std::to_string(misuse.size() - 1);
        ProcessResult run = tool(misuse);
        EXPECT_EQ(run.exitCode, 2) << named;
        EXPECT_EQ(run.standardOutput, "") << named;
        EXPECT_EQ(run.standardError, help.standardOutput) << named;
    }
}

// What the tool prints is what a user pipes into the anchors file: when it does not arrive, the
// tool says so and fails, whatever kind of standard output refused it.
TEST(SigningTool, OutputThatCannotBeWrittenIsAFailure) {
    TempDir tree;
    ASSERT_EQ(tool({"keygen", tree / "k"}).exitCode, 0);
    writeFile(tree / "prog", "code", 0755);
    // Signing prog in place first gives check a file it accepts, so any failure below comes from
    // the output alone.
    ASSERT_EQ(tool({"sign", tree / "k", "adhoc", tree / "prog", tree / "prog"}).exitCode, 0);
    const std::vector<std::vector<std::string>> printing = {
        {"public-key", tree / "k"}, {"check", tree / "prog"}, {"help"}};
    for (const std::vector<std::string>& words : printing) {
        for (const UnwritableOutput& output : UNWRITABLE_OUTPUTS) {
            SCOPED_TRACE(words[0] + " " + output.name);
            std::vector<std::string> argv = {SIGNING_TOOL};
            argv.insert(argv.end(), words.begin(), words.end());
            ProcessResult run = runProgram(withStandardOutput(output, argv), {});
            EXPECT_EQ(run.exitCode, 1) << "128 + 13: ended by SIGPIPE";
            EXPECT_EQ(run.standardError,
                      std::string("sentrel-sign: could not write to standard output: ") + output.reason + "\n");
        }
    }
}

// directory_iterator gives no fixed order, so the names are sorted to let two listings of the same
// directory compare equal.
std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Files the tool writes under a file-size limit of zero (SIGXFSZ ignored, so the write fails with
// EFBIG): the failure is named, and nothing half-written is left, nor an earlier output lost.
TEST(SigningTool, AFileThatCannotBeWrittenIsAFailureThatLeavesNothingBehind) {
    TempDir tree;
    ASSERT_EQ(tool({"keygen", tree / "k"}).exitCode, 0);
    writeFile(tree / "prog", "code", 0755);
    ASSERT_EQ(tool({"sign", tree / "k", "adhoc", tree / "prog", tree / "signed"}).exitCode, 0);
    writeFile(tree / "out", "earlier output", 0755);
    // The snapshot holds k, prog, signed and out; every case must leave exactly these, with no
    // temporary or partial file beside them.
    const std::vector<std::string> before = namesIn(tree.path());
    struct FileCase {
        const char* name;
        std::vector<std::string> words;
        std::string failure;
    };
    const std::vector<FileCase> cases = {
        {"keygen", {"keygen", tree / "new-key"}, "cannot write " + (tree / "new-key")},
        {"sign", {"sign", tree / "k", "adhoc", tree / "prog", tree / "out"}, "cannot write " + (tree / "out")},
        {"damage", {"damage", tree / "signed", tree / "out"}, "cannot write " + (tree / "out")},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // "sh" becomes $0, so "$@" is the tool and its words; the trap ignores SIGXFSZ so the
        // write fails with EFBIG rather than killing the process, and exec keeps the zero limit.
        std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "sh", SIGNING_TOOL};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ProcessResult run = runProgram(argv, {});
        EXPECT_EQ(run.exitCode, 1);
        // rfind at position 0 tests for a prefix: the message must begin with the tool's name and
        // the failing path.
        EXPECT_EQ(run.standardError.rfind("sentrel-sign: " + c.failure, 0), 0u) << run.standardError;
        EXPECT_NE(run.standardError.find(": File too large\n"), std::string::npos) << run.standardError;
        EXPECT_EQ(namesIn(tree.path()), before);
        // The sign and damage cases both aim at out, whose earlier contents must survive the
        // failed write.
        EXPECT_EQ(readFile(tree / "out"), "earlier output");
    }
}

// Each command that holds a private key leaves no copy of it behind: its memory, read as the
// command exits (all it ever used then still mapped, freed heap and dead stack frames included),
// holds neither the key's bytes nor its text.
TEST(SigningTool, LeavesNoCopyOfThePrivateKeyInMemory) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;  // "{key}" stands for the key file, "{tree}/" for the tree
        bool keyMadeFirst;
    } cases[] = {
        {"keygen", {"keygen", "{key}"}, false},
        {"public-key", {"public-key", "{key}"}, true},
        {"sign", {"sign", "{key}", "2BUA8C4S2C", "{tree}/prog", "{tree}/signed"}, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        TempDir tree;
        const std::string key = tree / "k";
        // keygen makes the key itself, so only the other commands need one made beforehand.
        if (item.keyMadeFirst) {
            ASSERT_EQ(tool({"keygen", key}).exitCode, 0);
        }
        writeFile(tree / "prog", "#!/bin/sh\necho hi\n", 0755);
        std::vector<std::string> argv = {SIGNING_TOOL};
        for (std::string argument : item.arguments) {
            if (argument == "{key}") argument = key;
            // "{tree}/" is 7 characters, so "{tree}/prog" becomes the tree's prog.
            if (argument.starts_with("{tree}/")) argument = tree / argument.substr(7);
            argv.push_back(argument);
        }
        std::vector<SecretRun> runs;
        std::string keyProblem;
        // The callback runs while the command is held at its exit, so its memory can still be
        // searched.
        const StoppedAtExit run = runStoppedAtExit(argv, {"PATH=/usr/bin:/bin"}, tree / "output", [&](pid_t pid) {
            // "private <hex>" on the first line; the file is whole by the time the command exits.
            const std::string text = readFile(key);
            const std::size_t end = text.find('\n');
            // Skips the 8 characters of "private "; with no newline the length is 0 and the text
            // is empty.
            const std::string privateHex = text.substr(8, end == std::string::npos ? 0 : end - 8);
            const std::optional<std::array<std::uint8_t, 32>> privateKey = platform::keyFromHex(privateHex);
            // A key file that is wrong or unreadable is reported instead of searched, since
            // searching for a wrong secret would pass.
            if (text.substr(0, 8) != "private " || !privateKey) {
                keyProblem = "the key file holds no private key: " + text;
                return;
            }
            // Both forms are looked for, since a copy may survive as the parsed 32 bytes or as the
            // hex read from the file.
            const std::vector<NamedSecret> secrets = {
                {"the private key's text", privateHex},
                {"the private key's bytes", std::string(privateKey->begin(), privateKey->end())},
            };
            runs = findSecrets(pid, secrets);
        });
        ASSERT_EQ(run.problem, "");
        EXPECT_EQ(run.exitCode, 0) << readFile(tree / "output");
        EXPECT_EQ(keyProblem, "");
        // Any run found is a leftover copy; describeRuns lists where each one lies.
        EXPECT_TRUE(runs.empty()) << describeRuns(runs);
    }
}

TEST(SignedFixtures, AreWhatTheirNamesSay) {
    struct Expectation {
        const char* name;
        bool valid;
        const char* team;
        std::string keyHex;
    };
    const std::string anchor = testAnchorPublicKeyHex();
    // Valid fixtures must carry the expected team; tampered and unsigned ones must have no
    // validated signature at all.
    const std::vector<Expectation> cases = {
        {"op/signed", true, "2BUA8C4S2C", anchor},
        {"op/other-team", true, "OTHERTEAM1", anchor},
        {"op/untrusted-key", true, "2BUA8C4S2C", untrustedPublicKeyHex()},
        {"op/tampered", false, "", ""},
        {"unsigned/fake-op", false, "", ""},
        {"peer/probe", true, "adhoc", ""},
        {"peer/probe-variant", true, "adhoc", ""},
        {"peer/probe-tampered", false, "", ""},
        {"unsigned/peer-probe", false, "", ""},
    };
    for (const Expectation& item : cases) {
        auto signature = platform::validatedStaticSignature(fixturePath(item.name));
        ASSERT_EQ(signature.has_value(), item.valid) << item.name;
        if (!signature) continue;
        EXPECT_EQ(signature->teamIdentifier, item.team) << item.name;
        // The adhoc peer probes have no expected signer key, so only their team is checked.
        if (!item.keyHex.empty()) {
            EXPECT_EQ(platform::keyHex(signature->signerKey), item.keyHex) << item.name;
        }
    }
    // If the anchor and the untrusted key were the same, the untrusted-key fixture could not tell
    // the two apart.
    EXPECT_NE(anchor, untrustedPublicKeyHex());
    ProcessResult op = runProgram({fixturePath("op/tampered"), "read", "op://v/i/f"}, {});
    EXPECT_EQ(op.exitCode, 0) << "a tampered fixture still runs";
    // The fixture prints each of its arguments on a line of its own; this shows a broken signature
    // does not stop the program from working.
    EXPECT_EQ(op.standardOutput, "read\nop://v/i/f\n");
}

}  // namespace
}  // namespace sentrel
