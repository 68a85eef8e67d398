#include "sentrel/trust/audit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/kernel_state.h"
#include "sentrel/tests/support/outcomes.h"
#include "sentrel/tests/support/process.h"
#include "sentrel/trust/config.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

const std::string SERIALIZATION_LINE = "sentrel: AUDIT SERIALIZATION FAILED - refusing credential access\n";

std::string writeFailureLine() {
    return "sentrel: AUDIT WRITE FAILED at " + config.AUDIT_LOG + " - refusing further credential access\n";
}

// What a call made in a child process did: its result, the flag afterwards, its standard error,
// and how many writes it issued.
struct Outcome {
    bool written = false;
    bool broken = false;
    int writes = 0;
    std::string standardError;
};

// Runs the calls in a child so that its standard error is captured and the flag it leaves
// cannot leak into the next test; the outcome is that of the last call.
Outcome auditInChild(const std::function<bool()>& calls) {
    ProcessResult result = runCaptured([&] {
        testing_hooks::resetSystemCalls();
        bool written = calls();
        int writes = std::min(testing_hooks::systemCallCount(SystemCall::write), 31);
        return (written ? 1 : 0) | (config.auditBroken ? 2 : 0) | (writes << 2);
    });
    EXPECT_GE(result.exitCode, 0) << "the child died by a signal";
    Outcome outcome;
    outcome.written = (result.exitCode & 1) != 0;
    outcome.broken = (result.exitCode & 2) != 0;
    outcome.writes = result.exitCode >> 2;
    outcome.standardError = result.standardError;
    return outcome;
}

// A refused call: false, the flag up, and exactly the one failure line on standard error.
void expectRefused(const Outcome& outcome, const std::string& line, const char* whenWritten = "written") {
    EXPECT_FALSE(outcome.written) << whenWritten;
    EXPECT_TRUE(outcome.broken);
    EXPECT_EQ(outcome.standardError, line);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Line number k of a generated log: "line 000042 xxx...x" and a line feed, length bytes in all.
std::string numberedLine(int k, std::size_t length) {
    char number[32];
    std::snprintf(number, sizeof number, "line %06d ", k);
    std::string line = number;
    line.resize(length - 1, 'x');
    line.push_back('\n');
    return line;
}

// A generated log of 81,920 lines of 64 bytes (exactly the rotation threshold), except that the
// last line is longer by extra bytes, which moves the cut extra bytes into line 40,960.
constexpr int GENERATED_LINES = 81920;
std::string numberedLines(int from, std::size_t extra) {
    std::string text;
    for (int k = from; k < GENERATED_LINES; ++k) text += numberedLine(k, k == GENERATED_LINES - 1 ? 64 + extra : 64);
    return text;
}

class AuditLog : public ::testing::Test {
protected:
    AuditLog() : scoped_(configurationUnder(root_.path(), root_ / "home")) {
        makeDirectory(config.HOME, 0755);
        makeDirectory(config.STATE_DIR, 0700);
        makeDirectory(config.LOG_DIR, 0700);
        testing_hooks::resetSystemCalls();
    }
    ~AuditLog() override { testing_hooks::resetSystemCalls(); }

    [[nodiscard]] std::string log() const { return config.AUDIT_LOG; }

    // The record's own line as audit writes it, given the log that holds it last.
    static json lastRecord(const std::string& contents) {
        std::vector<std::string> lines = linesOf(contents);
        EXPECT_FALSE(lines.empty());
        return lines.empty() ? json() : json::parse(lines.back());
    }

private:
    TempDir root_;
    ScopedConfiguration scoped_;
};

TEST_F(AuditLog, WritesOneCompactLineStampedWithTheTimeOfWriting) {
    json record = {{"event", "get"}, {"item", "team/db"}, {"allowed", true}, {"n", 3}, {"name", "caf\xC3\xA9"},
                   {"ts", "1999-01-01T00:00:00Z"}};
    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(audit(record));
    std::time_t after = std::time(nullptr);
    EXPECT_FALSE(config.auditBroken);

    std::string contents = readFile(log());
    ASSERT_FALSE(contents.empty());
    ASSERT_EQ(contents.back(), '\n');
    ASSERT_EQ(linesOf(contents).size(), 1U);

    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(contents, stamp, std::regex(R"re("ts":"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z")re")))
        << contents;
    std::tm written{};
    written.tm_year = std::stoi(stamp[1]) - 1900;
    written.tm_mon = std::stoi(stamp[2]) - 1;
    written.tm_mday = std::stoi(stamp[3]);
    written.tm_hour = std::stoi(stamp[4]);
    written.tm_min = std::stoi(stamp[5]);
    written.tm_sec = std::stoi(stamp[6]);
    std::time_t seconds = timegm(&written);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);

    // Compact, "/" escaped, non-ASCII as UTF-8, the record's own "ts" replaced, nothing else added.
    std::string withoutStamp = std::regex_replace(contents, std::regex(R"("ts":"[^"]*")"), R"("ts":"T")");
    EXPECT_EQ(withoutStamp,
              "{\"allowed\":true,\"event\":\"get\",\"item\":\"team\\/db\",\"n\":3,\"name\":\"caf\xC3\xA9\",\"ts\":\"T\"}\n");
    EXPECT_EQ(lastRecord(contents)["item"], "team/db");

    struct stat status = statusOf(log());
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_EQ(status.st_uid, geteuid());
}

TEST_F(AuditLog, AppendsToWhatIsThereAndWritesToALogWithTwoLinksOrAnExtendedAcl) {
    writeFile(log(), "{\"event\":\"earlier\"}\n", 0600);
    ASSERT_EQ(link(log().c_str(), (config.LOG_DIR + "/second-name").c_str()), 0);
    // On Linux the group bits show the ACL mask: 0600 again sets it to no permissions, so the log
    // carries a named-user entry and still has exactly mode 0600.
    addUserAclEntry(log(), OTHER_UID);
    setMode(log(), 0600);

    ASSERT_TRUE(audit({{"event", "first"}}));
    ASSERT_TRUE(audit({{"event", "second"}}));

    std::vector<std::string> lines = linesOf(readFile(log()));
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "{\"event\":\"earlier\"}");
    EXPECT_EQ(json::parse(lines[1])["event"], "first");
    EXPECT_EQ(json::parse(lines[2])["event"], "second");
    EXPECT_FALSE(config.auditBroken);
}

struct RotationCase {
    std::size_t extra;            // bytes past the threshold, all in the last line
    std::optional<int> firstKept;  // absent: no rotation
};

void PrintTo(const RotationCase& c, std::ostream* out) { *out << "threshold + " << c.extra << " bytes"; }

class AuditRotation : public AuditLog, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(AuditRotation, KeepsTheNewestWholeLinesOfTheLastKeptBytes) {
    const RotationCase& c = GetParam();
    const std::string original = numberedLines(0, c.extra);
    ASSERT_EQ(original.size(), 5'242'880U + c.extra);
    writeFile(log(), original, 0600);

    ASSERT_TRUE(audit({{"event", "after"}}));
    EXPECT_FALSE(config.auditBroken);

    std::string contents = readFile(log());
    std::string expectedKept = c.firstKept ? numberedLines(*c.firstKept, c.extra) : original;
    ASSERT_GT(contents.size(), expectedKept.size());
    EXPECT_TRUE(contents.compare(0, expectedKept.size(), expectedKept) == 0)
        << "the log starts with: " << contents.substr(0, 80);
    std::string recordLine = contents.substr(expectedKept.size());
    ASSERT_EQ(linesOf(recordLine).size(), 1U);
    EXPECT_EQ(json::parse(linesOf(recordLine)[0])["event"], "after");
    EXPECT_EQ(recordLine.back(), '\n');

    struct stat status = statusOf(log());
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(namesIn(config.LOG_DIR), std::set<std::string>{"sentrel-audit.jsonl"});
}

// The last 2,621,440 bytes start at line 40,960 plus extra bytes.
INSTANTIATE_TEST_SUITE_P(Cuts, AuditRotation,
                         ::testing::Values(RotationCase{0, std::nullopt},  // exactly the threshold: kept whole
                                           RotationCase{1, 40961},         // one byte into a line: that line goes
                                           RotationCase{63, 40961},        // on that line's line feed
                                           RotationCase{64, 40962}),       // on a line start: that line goes too
                         [](const ::testing::TestParamInfo<RotationCase>& caseInfo) {
                             return "ThresholdPlus" + std::to_string(caseInfo.param.extra);
                         });

TEST_F(AuditLog, ATailWithoutALineFeedLeavesOnlyTheNewRecord) {
    std::string original = "{\"event\":\"old\"}\n" + std::string(5'242'881 - 16, 'y');
    ASSERT_EQ(original.size(), 5'242'881U);
    writeFile(log(), original, 0600);

    ASSERT_TRUE(audit({{"event", "alone"}}));

    std::string contents = readFile(log());
    ASSERT_EQ(linesOf(contents).size(), 1U) << contents.substr(0, 80);
    EXPECT_EQ(lastRecord(contents)["event"], "alone");
    EXPECT_EQ(contents.back(), '\n');
}

struct RefusedLog {
    const char* name;
    std::function<void(const std::string& log)> make;
};

void PrintTo(const RefusedLog& c, std::ostream* out) { *out << c.name; }

class AuditRefusedLog : public AuditLog, public ::testing::WithParamInterface<RefusedLog> {};

TEST_P(AuditRefusedLog, FailsWithTheWriteFailureLineAndLeavesTheLogAsItWas) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    GetParam().make(log());
    struct stat before = statusOf(log());
    // A FIFO is not read: opening it for reading would wait for a writer.
    const bool readable = !S_ISFIFO(before.st_mode);
    std::string contentsBefore = readable ? readFile(log()) : "";

    Outcome outcome = auditInChild([] { return audit({{"event", "get"}, {"item", "x"}}); });

    expectRefused(outcome, writeFailureLine());
    struct stat after = statusOf(log());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (readable) {
        EXPECT_EQ(readFile(log()), contentsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, AuditRefusedLog,
    ::testing::Values(
        RefusedLog{"SymbolicLinkToAGoodLog",
                   [](const std::string& log) {
                       writeFile(log + ".target", "{\"event\":\"kept\"}\n", 0600);
                       ASSERT_EQ(symlink((log + ".target").c_str(), log.c_str()), 0);
                   }},
        RefusedLog{"Mode0644", [](const std::string& log) { writeFile(log, "{\"event\":\"kept\"}\n", 0644); }},
        RefusedLog{"Mode0400", [](const std::string& log) { writeFile(log, "{\"event\":\"kept\"}\n", 0400); }},
        RefusedLog{"AnotherUsersLog",
                   [](const std::string& log) {
                       writeFile(log, "{\"event\":\"kept\"}\n", 0600);
                       setOwner(log, OTHER_UID, OTHER_GID);
                   }},
        RefusedLog{"FifoAtThePath",
                   [](const std::string& log) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }}),
    [](const ::testing::TestParamInfo<RefusedLog>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(AuditLog, ALogMadeUnderAnUmaskThatDropsOwnerWriteFailsOnThatVeryCall) {
    Outcome outcome = auditInChild([] {
        umask(0277);
        return audit({{"event", "first"}});
    });
    expectRefused(outcome, writeFailureLine());
    EXPECT_EQ(statusOf(log()).st_mode & 07777, 0400U);
    EXPECT_EQ(readFile(log()), "");
}

TEST_F(AuditLog, AMissingLogDirectoryFailsTheWrite) {
    ASSERT_EQ(rmdir(config.LOG_DIR.c_str()), 0);
    Outcome outcome = auditInChild([] { return audit({{"event", "first"}}); });
    expectRefused(outcome, writeFailureLine());
    EXPECT_FALSE(pathExists(config.LOG_DIR));
}

struct UnserialisableRecord {
    const char* name;
    json record;
};

void PrintTo(const UnserialisableRecord& c, std::ostream* out) { *out << c.name; }

class AuditUnserialisable : public AuditLog, public ::testing::WithParamInterface<UnserialisableRecord> {};

TEST_P(AuditUnserialisable, GivesTheSerialisationLineAndOpensNothing) {
    const json& record = GetParam().record;
    Outcome outcome = auditInChild([&] {
        bool written = audit(record);
        return written || testing_hooks::systemCallCount(SystemCall::open) != 0;
    });
    expectRefused(outcome, SERIALIZATION_LINE, "written, or the log was opened");
    EXPECT_FALSE(pathExists(log()));
}

INSTANTIATE_TEST_SUITE_P(
    Records, AuditUnserialisable,
    ::testing::Values(
        UnserialisableRecord{"NotANumber", {{"event", "get"}, {"n", std::nan("")}}},
        UnserialisableRecord{"InfinityInsideAnArray",
                             {{"event", "get"}, {"list", json::array({1, std::numeric_limits<double>::infinity()})}}},
        UnserialisableRecord{"InvalidUtf8Value", {{"event", "get"}, {"item", "\xC3("}}},
        UnserialisableRecord{"InvalidUtf8Key", {{"event", "get"}, {"\xFF", 1}}},
        UnserialisableRecord{"BinaryValue", {{"event", "get"}, {"raw", json::binary({1, 2, 3})}}},
        UnserialisableRecord{"DiscardedValue", {{"event", "get"}, {"gone", json(json::value_t::discarded)}}},
        UnserialisableRecord{"NotAnObject", json::array({"event", "get"})},
        UnserialisableRecord{"Null", json()}),
    [](const ::testing::TestParamInfo<UnserialisableRecord>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(AuditLog, ALaterSuccessReturnsTrueButTheFlagStaysSet) {
    writeFile(log(), "", 0644);
    Outcome outcome = auditInChild([this] {
        if (audit({{"event", "refused"}})) return false;
        setMode(log(), 0600);
        return audit({{"event", "accepted"}});
    });
    EXPECT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.broken);
    EXPECT_EQ(outcome.standardError, writeFailureLine());
    std::string contents = readFile(log());
    ASSERT_EQ(linesOf(contents).size(), 1U);
    EXPECT_EQ(lastRecord(contents)["event"], "accepted");
}

// True once thread is blocked writing standard error, as the kernel reports it.
bool blockedWritingStandardError(pid_t thread) {
    return blockedInWrite("/proc/self/task/" + std::to_string(thread) + "/syscall", STDERR_FILENO);
}

// Whoever reads the failure line may act on it at once, so the flag must be up before the line
// is written. Standard error is a full pipe, so the write of the line blocks; a watcher thread
// reports the flag as it stood once the write had started.
TEST_F(AuditLog, TheFlagIsUpBeforeEitherFailureLineIsWritten) {
    writeFile(log(), "", 0644);
    const std::pair<const char*, json> failures[] = {
        {"serialisation", {{"event", "get"}, {"n", std::nan("")}}},
        {"write", {{"event", "get"}}},
    };
    for (const auto& [what, record] : failures) {
        ProcessResult result = runCaptured([&record] {
            int ends[2];
            if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0) return 1;
            if (fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) return 1;
            while (write(ends[1], "x", 1) == 1) {
            }
            if (fcntl(STDERR_FILENO, F_SETFL, 0) != 0) return 1;  // the line's write now blocks
            const pid_t writer = gettid();
            std::thread watcher([writer] {
                for (int i = 0; i < 5000; ++i) {
                    if (blockedWritingStandardError(writer)) _exit(config.auditBroken ? 42 : 43);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                _exit(3);
            });
            watcher.detach();
            (void)audit(record);
            return 2;  // nothing was written to standard error
        });
        EXPECT_EQ(result.exitCode, 42) << what << ": 43 means the line came before the flag";
    }
}

// One way for a step of audit to fail, set up in the child before the call.
struct FailingStep {
    const char* name;
    std::function<void()> arrange;
};

void PrintTo(const FailingStep& step, std::ostream* out) { *out << step.name; }

FailingStep injected(const char* name, SystemCall call, int nth) {
    return {name, [call, nth] { testing_hooks::failSystemCall(call, nth, EIO); }};
}

class AuditFailingCut : public AuditLog, public ::testing::WithParamInterface<FailingStep> {};

// A log due for a cut: every step that fails before the new file has replaced it leaves it whole.
TEST_P(AuditFailingCut, LeavesTheDueLogExactlyAsItWasAndNoStagedFile) {
    const std::string original = numberedLines(0, 1);
    writeFile(log(), original, 0600);
    ino_t inode = statusOf(log()).st_ino;

    Outcome outcome = auditInChild([] {
        GetParam().arrange();
        return audit({{"event", "get"}});
    });

    expectRefused(outcome, writeFailureLine());
    EXPECT_EQ(statusOf(log()).st_ino, inode);
    EXPECT_TRUE(readFile(log()) == original) << "the log changed";
    EXPECT_EQ(namesIn(config.LOG_DIR), std::set<std::string>{"sentrel-audit.jsonl"});
}

INSTANTIATE_TEST_SUITE_P(Steps, AuditFailingCut,
                         ::testing::Values(injected("OpenOfTheLog", SystemCall::open, 1),
                                           injected("FstatOfTheLog", SystemCall::fstat, 1),
                                           injected("ReadOfTheKeptBytes", SystemCall::pread, 1),
                                           injected("CreateOfTheNewFile", SystemCall::open, 2),
                                           injected("FstatOfTheNewFile", SystemCall::fstat, 2),
                                           injected("WriteOfTheKeptLines", SystemCall::write, 1),
                                           injected("FsyncOfTheNewFile", SystemCall::fsync, 1),
                                           injected("RenameOverTheLog", SystemCall::rename, 1),
                                           // The new file is made mode 0400 and fails the log's checks.
                                           FailingStep{"NewFileUnderAnUmaskThatDropsOwnerWrite",
                                                       [] { umask(0277); }}),
                         [](const ::testing::TestParamInfo<FailingStep>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

class AuditFailingRecordAfterACut : public AuditLog, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(AuditFailingRecordAfterACut, LeavesExactlyTheKeptLines) {
    writeFile(log(), numberedLines(0, 64), 0600);
    Outcome outcome = auditInChild([] {
        GetParam().arrange();
        return audit({{"event", "get"}});
    });
    expectRefused(outcome, writeFailureLine());
    EXPECT_TRUE(readFile(log()) == numberedLines(40962, 64));
    EXPECT_EQ(namesIn(config.LOG_DIR), std::set<std::string>{"sentrel-audit.jsonl"});
}

// The first write puts the kept lines into the new file; the second is the record's.
INSTANTIATE_TEST_SUITE_P(Steps, AuditFailingRecordAfterACut,
                         ::testing::Values(injected("FstatOfTheNewLog", SystemCall::fstat, 3),
                                           injected("WriteOfTheRecord", SystemCall::write, 2)),
                         [](const ::testing::TestParamInfo<FailingStep>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

// A file-size limit just past the log's size makes the kernel take the first bytes of the record
// and refuse the rest: a real partial write, which must be cut back to the last line end.
class AuditPartialWrite : public AuditLog, public ::testing::WithParamInterface<bool> {};

TEST_P(AuditPartialWrite, IsCutBackSoThatTheLogEndsAtALineEnd) {
    const bool rotated = GetParam();
    const std::string original = rotated ? numberedLines(0, 64) : "{\"event\":\"earlier\"}\n";
    const std::string expected = rotated ? numberedLines(40962, 64) : original;
    writeFile(log(), original, 0600);

    Outcome outcome = auditInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = expected.size() + 10;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return true;
        return audit({{"event", "get"}, {"item", "a record well longer than ten bytes"}});
    });

    expectRefused(outcome, writeFailureLine());
    // The record's writes: a short one that stopped at the limit, then the refused one.
    EXPECT_GE(outcome.writes, rotated ? 3 : 2);
    std::string contents = readFile(log());
    EXPECT_TRUE(contents == expected) << "the log ends with: " << contents.substr(contents.size() - std::min<std::size_t>(contents.size(), 40));
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterACut, AuditPartialWrite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& caseInfo) {
                             return std::string(caseInfo.param ? "AfterARotation" : "WithoutARotation");
                         });

TEST(RotateAuditIfNeeded, ReadsAndChangesNothingAtOrBelowTheThreshold) {
    testing_hooks::resetSystemCalls();
    // An invalid descriptor: any read or change would fail.
    EXPECT_TRUE(rotateAuditIfNeeded(-1, 5'242'880));
    EXPECT_TRUE(rotateAuditIfNeeded(-1, 0));
    EXPECT_EQ(testing_hooks::systemCallCount(SystemCall::pread), 0);
    EXPECT_FALSE(rotateAuditIfNeeded(-1, 5'242'881));
}

}  // namespace
}  // namespace sentrel
