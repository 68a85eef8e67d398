/*
 * Tests the functions that confine file reads and writes to a scope under the home directory.
 * SetUp builds a temporary home with a `.qvor-core` scope plus an `outside` tree, then derives
 * read and write scopes by asking `checkPageRequest` about `fs|read_text_file` and
 * `fs|write_text_file` from the main window of the local page. Tests use either the one-step
 * `readTextFileInScope`/`writeTextFileInScope` or the two-step `checkFilePath` then
 * `readCheckedFile`/`writeCheckedFile`, and assert on the exact error text and on what is left on
 * disk.
 */
#include "installer/host/scoped_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"

namespace installer {
namespace {

using testing::TempTree;

// Sets $HOME for one test and puts back what was there before, so later tests see the original.
class HomeVariable {
public:
    explicit HomeVariable(const std::string& value) {
        // The old value is kept only when HOME was set, so the destructor can tell an unset HOME
        // from one set to some value and undo each case properly.
        if (const char* previous = ::getenv("HOME")) previous_ = previous;
        ::setenv("HOME", value.c_str(), 1);
    }
    // Copying is deleted because two copies would each restore HOME when they are destroyed.
    HomeVariable(const HomeVariable&) = delete;
    HomeVariable& operator=(const HomeVariable&) = delete;
    ~HomeVariable() {
        if (previous_) {
            ::setenv("HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    // Empty when HOME was unset at construction; the destructor then unsets it again.
    std::optional<std::string> previous_;
};

class ScopedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        home = tree.directory("home");
        scope = tree.directory("home/.qvor-core");
        tree.file("home/.qvor-core/state.json", R"({"schemaVersion":2})");
        tree.directory("home/.qvor-core/sub");
        tree.file("outside/secret.txt", "secret");
        tree.directory("outside/dir");
        auto capabilityOfPage = buildPageCapability("/nonexistent/bootstrap.sh");
        // Each pass fills one of the two scope members through the pointer paired with its
        // identifier, so both scopes come from the same capability and the same request shape.
        for (auto [identifier, scopes] : {std::pair{"fs|read_text_file", &readScopes},
                                          std::pair{"fs|write_text_file", &writeScopes}}) {
            auto decision = checkPageRequest(capabilityOfPage,
                                             {identifier, "main", "main", "tessel://localhost/index.html"});
            *scopes = fileScopesFor(capabilityOfPage, decision.keptGrants);
        }
    }

    TempTree tree;
    std::string home;
    std::string scope;
    FileScopes readScopes;
    FileScopes writeScopes;
};

TEST_F(ScopedFiles, ReadsAndWritesInsideTheScope) {
    auto read = readTextFileInScope(scope + "/state.json", readScopes, home);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.text, R"({"schemaVersion":2})");

    // The trailing 0xff is not valid UTF-8, so this write shows that bytes are stored as given and
    // not validated or re-encoded.
    std::string record = "{\"screen\":\"mode\"}\n\xff";  // bytes pass unchanged
    auto written = writeTextFileInScope(scope + "/wizard-ui.json", record, writeScopes, home);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(tree.contents("home/.qvor-core/wizard-ui.json"), record);

    auto rewritten = writeTextFileInScope(scope + "/wizard-ui.json", "{}", writeScopes, home);
    ASSERT_TRUE(rewritten.ok) << rewritten.error;
    EXPECT_EQ(tree.contents("home/.qvor-core/wizard-ui.json"), "{}");

    // `sub` already exists from SetUp, so this covers writing one level below the scope's top
    // directory.
    auto nested = writeTextFileInScope(scope + "/sub/new.json", "n", writeScopes, home);
    ASSERT_TRUE(nested.ok) << nested.error;
    EXPECT_EQ(tree.contents("home/.qvor-core/sub/new.json"), "n");
}

// A write that cannot finish leaves the previous contents whole (here the file size limit stops it
// after a few bytes, in a child so that the limit binds nothing else), and one that finishes keeps
// the file's mode and leaves no hidden file beside it.
TEST_F(ScopedFiles, AWriteReplacesTheFileWholeOrLeavesItAsItWas) {
    const std::string record = scope + "/wizard-ui.json";
    ASSERT_TRUE(writeTextFileInScope(record, "{\"lastScreen\":\"welcome\"}", writeScopes, home).ok);
    // The mode is set after the first write so the check near the end shows that a replacing write
    // keeps 0640.
    ASSERT_EQ(::chmod(record.c_str(), 0640), 0);
    // Stdio buffers are flushed before the fork so the child cannot print the parent's pending
    // output a second time.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // A 4-byte limit is shorter than the new record, so the write is cut after its first four
        // bytes.
        const rlimit limit{4, 4};
        // Exit code 2 marks a failed setup; 0 means the write failed with "File too large", and 1
        // means any other result.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const FileOutcome cut = writeTextFileInScope(record, "{\"lastScreen\":\"complete\"}", writeScopes, home);
        ::_exit(!cut.ok && cut.error.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut write did not fail as expected";
    EXPECT_EQ(tree.contents("home/.qvor-core/wizard-ui.json"), "{\"lastScreen\":\"welcome\"}");

    ASSERT_TRUE(writeTextFileInScope(record, "{}", writeScopes, home).ok);
    EXPECT_EQ(tree.contents("home/.qvor-core/wizard-ui.json"), "{}");
    struct stat written {};
    ASSERT_EQ(::stat(record.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 07777, 0640u);
    // A finished write must leave no file whose name contains `.wizard-ui.json.new-` in the scope
    // directory.
    for (const auto& entry : std::filesystem::directory_iterator(scope)) {
        EXPECT_EQ(entry.path().filename().string().find(".wizard-ui.json.new-"), std::string::npos)
            << entry.path();
    }
}

// The error must name the file and must not be a scope refusal, because the path is inside the
// scope even though the file is absent.
TEST_F(ScopedFiles, MissingFileIsAnErrorNotAFileOutsideTheScope) {
    auto read = readTextFileInScope(scope + "/absent.json", readScopes, home);
    EXPECT_FALSE(read.ok);
    EXPECT_NE(read.error.find("absent.json"), std::string::npos);
    EXPECT_EQ(read.error.find("forbidden path"), std::string::npos);
}

// The four paths are a link to a directory outside, a link to a file outside, a file directly in
// home, and a `..` climb out of the scope. Each must be refused with the exact path echoed back.
TEST_F(ScopedFiles, RefusedPathsTouchNothing) {
    tree.link("home/.qvor-core/escape", tree.path("outside/dir"));
    tree.link("home/.qvor-core/secret-link", tree.path("outside/secret.txt"));
    for (const std::string& path : {scope + "/escape/new.json", scope + "/secret-link",
                                    home + "/new.json", scope + "/../new.json"}) {
        SCOPED_TRACE(path);
        auto written = writeTextFileInScope(path, "overwritten", writeScopes, home);
        EXPECT_FALSE(written.ok);
        EXPECT_EQ(written.error, "forbidden path: " + path);
    }
    EXPECT_FALSE(std::filesystem::exists(tree.path("outside/dir/new.json")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("home/new.json")));
    EXPECT_EQ(tree.contents("outside/secret.txt"), "secret");
    auto read = readTextFileInScope(scope + "/secret-link", readScopes, home);
    EXPECT_EQ(read.error, "forbidden path: " + scope + "/secret-link");
}

// Between the check and the open, the path is replaced by a link. The checked read and write must
// still refuse, so the verdict cannot act as permission for whatever the path later names.
TEST_F(ScopedFiles, LinkSwappedInAfterTheCheckIsRefused) {
    // The check sees a real directory; by the time of the open it has become a link out of the scope.
    auto verdict = checkFilePath(scope + "/sub/new.json", writeScopes, home);
    ASSERT_TRUE(verdict.allowed);
    std::filesystem::remove(scope + "/sub");
    tree.link("home/.qvor-core/sub", tree.path("outside/dir"));
    auto written = writeCheckedFile(verdict, "escaped");
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.error, "forbidden path: " + scope + "/sub/new.json");
    EXPECT_FALSE(std::filesystem::exists(tree.path("outside/dir/new.json")));

    // The same for the file itself becoming a link.
    auto readVerdict = checkFilePath(scope + "/state.json", readScopes, home);
    ASSERT_TRUE(readVerdict.allowed);
    std::filesystem::remove(scope + "/state.json");
    tree.link("home/.qvor-core/state.json", tree.path("outside/secret.txt"));
    auto read = readCheckedFile(readVerdict);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "forbidden path: " + scope + "/state.json");

    // And for the scope directory itself.
    auto scopeVerdict = checkFilePath(scope + "/other.json", writeScopes, home);
    ASSERT_TRUE(scopeVerdict.allowed);
    // The whole scope directory is moved away and a link put in its place, so even the scope root
    // is checked again at open time.
    std::filesystem::rename(scope, tree.path("home/moved"));
    tree.link("home/.qvor-core", tree.path("outside/dir"));
    EXPECT_EQ(writeCheckedFile(scopeVerdict, "x").error, "forbidden path: " + scope + "/other.json");
    EXPECT_FALSE(std::filesystem::exists(tree.path("outside/dir/other.json")));
}

TEST_F(ScopedFiles, RefusesAVerdictThatWasNotAllowed) {
    auto verdict = checkFilePath(home + "/x.json", writeScopes, home);
    ASSERT_FALSE(verdict.allowed);
    EXPECT_EQ(writeCheckedFile(verdict, "x").error, "forbidden path: " + home + "/x.json");
    EXPECT_FALSE(std::filesystem::exists(home + "/x.json"));
}

TEST_F(ScopedFiles, AFifoInTheScopeIsRefusedWithoutWaitingOnIt) {
    const std::string fifo = scope + "/state.json.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody holds the other end: an open that waited would never return.
    auto read = readTextFileInScope(fifo, readScopes, home);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "not a regular file: " + fifo);
    auto written = writeTextFileInScope(fifo, "x", writeScopes, home);
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.error, "not a regular file: " + fifo);

    // With a reader at the other end the write could start; it is refused all the same.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    written = writeTextFileInScope(fifo, "x", writeScopes, home);
    EXPECT_EQ(written.error, "not a regular file: " + fifo);
    char byte = 0;
    // A result of 0 (no writer) or -1 (nothing to read) is expected; a positive count would mean
    // the refused write reached the FIFO.
    EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes reached the FIFO";
    ::close(reader);

    auto directory = readTextFileInScope(scope + "/sub", readScopes, home);
    EXPECT_FALSE(directory.ok);
}

TEST_F(ScopedFiles, AReadStopsAtTheSizeLimit) {
    const std::string atLimit = tree.file("home/.qvor-core/at-limit.json", "");
    // resize_file pads the file with zero bytes to exactly the limit; the next case is one byte
    // past it.
    std::filesystem::resize_file(atLimit, MAX_READ_BYTES);
    auto read = readTextFileInScope(atLimit, readScopes, home);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.text.size(), MAX_READ_BYTES);

    const std::string pastLimit = tree.file("home/.qvor-core/past-limit.json", "");
    std::filesystem::resize_file(pastLimit, MAX_READ_BYTES + 1);
    auto refused = readTextFileInScope(pastLimit, readScopes, home);
    EXPECT_FALSE(refused.ok);
    // The message spells the limit out as 4194304, so this text must change if MAX_READ_BYTES
    // does.
    EXPECT_EQ(refused.error, "file too large to read (over 4194304 bytes): " + pastLimit);
}

TEST_F(ScopedFiles, APathOfManyComponentsFailsPlainly) {
    std::string path = scope;
    // Adds 64000 `/a` components, none of which exist, making the path about 128000 characters
    // long.
    for (int n = 0; n < 64000; ++n) path += "/a";
    path += "/state.json";
    auto read = readTextFileInScope(path, readScopes, home);
    EXPECT_FALSE(read.ok);
    // Only the prefix is compared, via rfind at position 0, and the failure output is cut to 200
    // characters.
    EXPECT_EQ(read.error.rfind("failed to open file at path: " + scope + "/a/a/", 0), 0u)
        << read.error.substr(0, 200);
}

TEST_F(ScopedFiles, TheHomeDirectoryComesFromTheUserDatabaseNotTheEnvironment) {
    // $HOME names another tree with a .qvor-core of its own; the scopes must not follow it there.
    std::string elsewhere = tree.directory("elsewhere");
    tree.file("elsewhere/.qvor-core/state.json", "from the environment");
    testing::HomeInUserDatabase databaseHome;
    std::string failure = databaseHome.use(home, tree.directory("database"));
    ASSERT_TRUE(failure.empty()) << failure;
    // Declared after `databaseHome`, so HOME is restored before the user-database home is undone.
    const HomeVariable homeVariable(elsewhere);

    // The result must be the database home even though HOME now points at `elsewhere`.
    EXPECT_EQ(userHomeDirectory(), home);
    auto read = readTextFileInScope(scope + "/state.json", readScopes, userHomeDirectory());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.text, R"({"schemaVersion":2})");
    std::string fromEnvironment = elsewhere + "/.qvor-core/state.json";
    EXPECT_EQ(readTextFileInScope(fromEnvironment, readScopes, userHomeDirectory()).error,
              "forbidden path: " + fromEnvironment);
}

}  // namespace
}  // namespace installer
