#include "installer/host/scoped_files.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"

namespace installer {
namespace {

using testing::TempTree;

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

    std::string record = "{\"screen\":\"mode\"}\n\xff";  // bytes pass unchanged
    auto written = writeTextFileInScope(scope + "/wizard-ui.json", record, writeScopes, home);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(tree.contents("home/.qvor-core/wizard-ui.json"), record);

    auto rewritten = writeTextFileInScope(scope + "/wizard-ui.json", "{}", writeScopes, home);
    ASSERT_TRUE(rewritten.ok) << rewritten.error;
    EXPECT_EQ(tree.contents("home/.qvor-core/wizard-ui.json"), "{}");

    auto nested = writeTextFileInScope(scope + "/sub/new.json", "n", writeScopes, home);
    ASSERT_TRUE(nested.ok) << nested.error;
    EXPECT_EQ(tree.contents("home/.qvor-core/sub/new.json"), "n");
}

TEST_F(ScopedFiles, MissingFileIsAnErrorNotAFileOutsideTheScope) {
    auto read = readTextFileInScope(scope + "/absent.json", readScopes, home);
    EXPECT_FALSE(read.ok);
    EXPECT_NE(read.error.find("absent.json"), std::string::npos);
    EXPECT_EQ(read.error.find("forbidden path"), std::string::npos);
}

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

TEST_F(ScopedFiles, TheHomeDirectoryComesFromTheUserDatabaseNotTheEnvironment) {
    // $HOME names another tree with a .qvor-core of its own; the scopes must not follow it there.
    std::string elsewhere = tree.directory("elsewhere");
    tree.file("elsewhere/.qvor-core/state.json", "from the environment");
    std::string failure = testing::useHomeInUserDatabase(home, tree.directory("database"));
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_EQ(::setenv("HOME", elsewhere.c_str(), 1), 0);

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
