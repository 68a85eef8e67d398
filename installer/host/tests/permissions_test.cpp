/*
 * Checks the access rules between the installer's page and the host. checkPageRequest decides, per
 * command identifier, window label, web view label and page URL, whether a request passes and
 * which grants it keeps. resolveScopedCommand turns a spawn request into the worker script path
 * and its arguments under those kept grants. fileScopesFor and checkFilePath judge file paths
 * against the home-relative scope directory. Kept grants from a prior decision are the input these
 * later checks need, so each helper asks checkPageRequest first, and all cases share one
 * capability built for a fixed worker path.
 */
#include "installer/host/permissions.h"

#include <gtest/gtest.h>

#include "installer/host/tests/temp_tree.h"

namespace installer {
namespace {

using testing::TempTree;

// Built once on first use and shared by every case. The worker path given here is what a resolved
// spawn must name.
const PageCapability& capability() {
    static const PageCapability built = buildPageCapability("/opt/installer/resources/bootstrap.sh");
    return built;
}

// A URL on the local scheme, which counts as a local page.
constexpr const char* LOCAL_PAGE = "tessel://localhost/index.html";

TEST(PageRequest, ServiceOperationsNeedALocalPageInTheMainWindow) {
    // Service operations the capability grants. Each is allowed only from a local page whose
    // window label is exactly "main".
    const char* granted[] = {"fs|read_text_file", "fs|write_text_file", "shell|open", "shell|spawn",
                             "path|resolve_directory", "path|join"};
    // Service operations without a grant, refused from every page and window with the ACL
    // rejection.
    const char* ungranted[] = {"shell|kill", "shell|stdin_write", "shell|execute", "fs|remove",
                               "fs|read_file", "fs|exists", "fs|mkdir"};
    struct Page {
        const char* url;
        bool local;
    } pages[] = {{LOCAL_PAGE, true},
                 {"tessel://localhost/settings", true},
                 {"TESSEL://localhost/index.html", true},
                 {"https://localhost/index.html", false},
                 {"https://install.tessel-core.example/", false},
                 {"file:///index.html", false},
                 {"tessel-evil://localhost/index.html", false},
                 {"", false}};
    // Window labels must equal "main" byte for byte.
    const char* windows[] = {"main", "Main", "main2", "other", ""};

    for (const auto& page : pages) {
        for (const char* window : windows) {
            for (const char* identifier : granted) {
                SCOPED_TRACE(std::string(identifier) + " from " + page.url + " in " + window);
                // The web view label stays "main" here, so only the window label decides.
                auto decision = checkPageRequest(capability(), {identifier, window, "main", page.url});
                bool expected = page.local && std::string(window) == "main";
                EXPECT_TRUE(decision.serviceOperation);
                EXPECT_EQ(decision.allowed, expected);
                EXPECT_EQ(decision.rejection,
                          expected ? "" : "Command " + std::string(identifier) + " not allowed by ACL");
            }
            for (const char* identifier : ungranted) {
                SCOPED_TRACE(std::string(identifier) + " from " + page.url + " in " + window);
                auto decision = checkPageRequest(capability(), {identifier, window, window, page.url});
                EXPECT_TRUE(decision.serviceOperation);
                EXPECT_FALSE(decision.allowed);
                EXPECT_EQ(decision.rejection, "Command " + std::string(identifier) + " not allowed by ACL");
            }
            for (const char* identifier : {"is_pid_alive", "Is_pid_alive", "fs|bogus", "unknown"}) {
                SCOPED_TRACE(std::string(identifier) + " from " + page.url + " in " + window);
                // Host command names, real or not, are not service operations.
                auto decision = checkPageRequest(capability(), {identifier, window, window, page.url});
                // Host commands: any window of a local page; never a remote page. Whether anyone
                // answers is the dispatcher's to say ("not found").
                EXPECT_FALSE(decision.serviceOperation);
                EXPECT_EQ(decision.allowed, page.local);
                if (!page.local) {
                    EXPECT_EQ(decision.rejection,
                              "Command " + std::string(identifier) + " not allowed by ACL");
                }
            }
        }
    }
    // The identifier is quoted as written in the not-found rejection.
    EXPECT_EQ(notFoundRejection("Is_pid_alive"), "Command Is_pid_alive not found");
}

TEST(PageRequest, KeptGrantsCarryTheirScopes) {
    // The write grant keeps WRITE_SCOPE, while the read grant keeps no scope of its own.
    auto write = checkPageRequest(capability(), {"fs|write_text_file", "main", "main", LOCAL_PAGE});
    ASSERT_EQ(write.keptGrants.size(), 1u);
    EXPECT_EQ(write.keptGrants[0].scope, WRITE_SCOPE);
    auto read = checkPageRequest(capability(), {"fs|read_text_file", "main", "main", LOCAL_PAGE});
    ASSERT_EQ(read.keptGrants.size(), 1u);
    EXPECT_FALSE(read.keptGrants[0].scope);
    // A web view labelled "main" inside another window is not the main window.
    EXPECT_FALSE(checkPageRequest(capability(), {"fs|read_text_file", "other", "main", LOCAL_PAGE}).allowed);
    // The bridge's own collection of queued messages is never refused.
    EXPECT_TRUE(checkPageRequest(capability(), {"channel|fetch", "other", "x", "https://a.example/"}).allowed);
}

TEST(PageRequest, DenialsWinOverGrants) {
    PageCapability denied = capability();
    // Denying with the very grants that allow the read must refuse it, so a denial outweighs any
    // grant.
    denied.denials["fs|read_text_file"] = denied.grants["fs|read_text_file"];
    auto decision = checkPageRequest(denied, {"fs|read_text_file", "main", "main", LOCAL_PAGE});
    EXPECT_FALSE(decision.allowed);
    EXPECT_EQ(decision.rejection, "Command fs|read_text_file not allowed by ACL");
}

TEST(PageRequest, EveryGrantedIdentifierIsAKnownServiceOperation) {
    // Every identifier the capability grants is known as a service operation, and host commands
    // such as is_pid_alive are not.
    for (const auto& [identifier, grants] : capability().grants) {
        EXPECT_TRUE(isKnownServiceOperation(identifier)) << identifier;
    }
    EXPECT_FALSE(isKnownServiceOperation("is_pid_alive"));
}

// Asks for shell|spawn from the local main window and resolves the program and arguments under the
// grants that decision keeps. sidecar marks a bundled auxiliary executable, and environmentNames
// lists the variables the worker would receive.
ScopedCommandResolution spawn(const std::string& program, nlohmann::json args, bool sidecar = false,
                              std::vector<std::string> environmentNames = {}) {
    auto decision = checkPageRequest(capability(), {"shell|spawn", "main", "main", LOCAL_PAGE});
    return resolveScopedCommand({program, std::move(args), sidecar, std::move(environmentNames)}, capability(),
                                decision.keptGrants);
}

TEST(ScopedCommand, OnlyTheExactNameStartsTheWorkerWithItsArguments) {
    struct Case {
        nlohmann::json args;
        // Accepted argument forms: null and an empty array give no arguments, and a single string
        // gives one. An array of strings is passed unchanged, spaces, shell syntax and empty
        // strings included.
        std::vector<std::string> expected;
    } accepted[] = {
        {nullptr, {}},
        {nlohmann::json::array(), {}},
        {"--scan-only", {"--scan-only"}},
        {{"--profile", "tessel-core", "--install-tools", ""}, {"--profile", "tessel-core", "--install-tools", ""}},
        {{"a b", "$(touch x)", "--restore-mode=core-stack"}, {"a b", "$(touch x)", "--restore-mode=core-stack"}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.args.dump());
        auto resolved = spawn("bootstrap", c.args);
        ASSERT_TRUE(resolved.ok) << resolved.rejection;
        // Every accepted request resolves to the capability's worker path.
        EXPECT_EQ(resolved.program, "/opt/installer/resources/bootstrap.sh");
        EXPECT_EQ(resolved.args, c.expected);
    }

    // Only the bare name bootstrap is accepted. The file name, another case, added spaces, a
    // relative or absolute path, or another program are refused, quoting the name as given.
    for (const char* name : {"Bootstrap", "BOOTSTRAP", "bootstrap.sh", "bootstrap ", " bootstrap",
                             "resources/bootstrap.sh", "/opt/installer/resources/bootstrap.sh",
                             "./bootstrap", "sh", ""}) {
        SCOPED_TRACE(name);
        auto resolved = spawn(name, nullptr);
        EXPECT_FALSE(resolved.ok);
        EXPECT_EQ(resolved.rejection, "program not allowed on the configured shell scope: " + std::string(name));
    }
    // The bundle's own auxiliary executables are another kind of program.
    EXPECT_EQ(spawn("bootstrap", nullptr, true).rejection,
              "program not allowed on the configured shell scope: bootstrap");
    // Arguments that are not texts are refused rather than converted.
    for (const nlohmann::json& args : {nlohmann::json(5), nlohmann::json{{"a", 1}},
                                       nlohmann::json{"ok", 5}, nlohmann::json(true),
                                       nlohmann::json(std::string("a\0b", 3)),
                                       nlohmann::json{std::string("--x\0y", 5)}}) {
        // Numbers, objects, mixed arrays, booleans and strings with an embedded NUL are each
        // refused.
        SCOPED_TRACE(args.dump());
        EXPECT_FALSE(spawn("bootstrap", args).ok);
    }
    // Without the kept grant naming its scope, nothing is allowed.
    EXPECT_FALSE(resolveScopedCommand({"bootstrap", nullptr, false, {}}, capability(), {}).ok);
}

TEST(ScopedCommand, TheWorkerGetsOnlyItsFiveEnvironmentVariables) {
    // All five allowed names together pass, and so does any single one.
    const auto all = spawn("bootstrap", nullptr, false, {"PATH", "HOME", "USER", "SHELL", "TMPDIR"});
    EXPECT_TRUE(all.ok) << all.rejection;
    EXPECT_TRUE(spawn("bootstrap", nullptr, false, {"HOME"}).ok);
    // A loader variable would run the page's choice of code inside the worker; names match byte
    // for byte, and one name outside the five refuses the whole request.
    for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "BASH_ENV", "ENV", "GCONV_PATH",
                             "IFS", "path", "Home", "PATH ", "TMPDIR\n"}) {
        SCOPED_TRACE(name);
        // Each refused name is paired with allowed ones, so a single name outside the five spoils
        // the whole request, with the same rejection as a wrong program.
        const auto refused = spawn("bootstrap", nullptr, false, {"PATH", "HOME", name});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.rejection, "program not allowed on the configured shell scope: bootstrap");
    }
}

TEST(WorkerScript, LiesInResourcesBesideTheExecutable) {
    // The expected location comes from the running executable's real path: resources/bootstrap.sh
    // in its directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(workerScriptPath(), exe.parent_path() / "resources" / "bootstrap.sh");
}

// A home directory with its .qvor-core tree, and the scopes of a read and of a write.
class FileScope : public ::testing::Test {
protected:
    // Lays out a home whose scope directory holds a top-level file and a deep one, a plain file
    // beside the scope, and an outside tree with a file and a directory.
    void SetUp() override {
        home = tree.directory("home/user");
        scope = tree.directory("home/user/.qvor-core");
        tree.file("home/user/.qvor-core/state.json", "{}");
        tree.file("home/user/.qvor-core/a/b/c/deep.json", "{}");
        tree.file("home/user/notes.txt", "x");
        tree.file("outside/secret.txt", "s");
        tree.directory("outside/dir");
    }
    // Scopes for the read grant, derived from the kept grants of a local main-window read request.
    [[nodiscard]] FileScopes readScopes() const {
        auto decision = checkPageRequest(capability(), {"fs|read_text_file", "main", "main", LOCAL_PAGE});
        return fileScopesFor(capability(), decision.keptGrants);
    }
    [[nodiscard]] FileScopes writeScopes() const {
        auto decision = checkPageRequest(capability(), {"fs|write_text_file", "main", "main", LOCAL_PAGE});
        return fileScopesFor(capability(), decision.keptGrants);
    }
    // Judges each path under both the read and the write scopes, which must agree. A refusal
    // quotes the path exactly as given.
    void expectVerdicts(const std::vector<std::pair<std::string, bool>>& cases) const {
        for (const auto& [path, allowed] : cases) {
            for (const auto& scopes : {readScopes(), writeScopes()}) {
                SCOPED_TRACE(path);
                auto verdict = checkFilePath(path, scopes, home);
                EXPECT_EQ(verdict.allowed, allowed);
                EXPECT_EQ(verdict.rejection, allowed ? "" : "forbidden path: " + path);
            }
        }
    }

    TempTree tree;
    // Absolute path of home/user in the tree, passed to checkFilePath as the home directory.
    std::string home;
    // The .qvor-core directory below home.
    std::string scope;
};

TEST_F(FileScope, AdmitsFilesAtAnyDepthBelowTheDirectory) {
    // Files need not exist, depth is unlimited, and repeated slashes or . components are
    // tolerated. A name that merely starts like .qvor-core is another directory and is refused. A
    // path holding a NUL byte is refused whole even though the text before it is in scope.
    expectVerdicts({
        {scope + "/state.json", true},
        {scope + "/wizard-ui.json", true},
        {scope + "/not-yet-there.json", true},
        {scope + "/a/b/c/deep.json", true},
        {scope + "/a/b/c/d/e/new.json", true},
        {scope + "//a///b/./c/deep.json", true},
        {scope + "/./state.json", true},
        {home + "/notes.txt", false},
        {home + "/.qvor-core-other/state.json", false},
        {home + "/.qvor-cor/state.json", false},
        {tree.path("outside/secret.txt"), false},
        {"/etc/passwd", false},
        {"", false},
        {scope + "/state.json" + std::string(1, '\0') + "/../../../notes.txt", false},
    });
}

TEST_F(FileScope, RefusesHiddenComponentsAndDotDot) {
    tree.file("home/user/.qvor-core/.hidden", "h");
    tree.file("home/user/.qvor-core/a/.git/config", "g");
    // Any component below the scope that starts with a dot is refused, existing or not. A .. that
    // leaves the scope is refused. A .. after a component that does not exist is refused even when
    // the result would lie inside, as missing/../state.json shows.
    expectVerdicts({
        {scope + "/.hidden", false},
        {scope + "/.new-hidden", false},
        {scope + "/a/.git/config", false},
        {scope + "/a/.git", false},
        {scope + "/../notes.txt", false},
        {scope + "/../../../outside/secret.txt", false},
        {scope + "/a/../../notes.txt", false},
        {scope + "/missing/../state.json", false},
        {scope + "/missing/../../notes.txt", false},
        {scope + "/..", false},
    });
}

TEST_F(FileScope, MatchesLetterCaseExactly) {
    tree.file("home/user/.QVOR-CORE/state.json", "{}");
    // The scope directory's name must match case exactly, while the name of a file below it may be
    // anything.
    expectVerdicts({
        {home + "/.QVOR-CORE/state.json", false},
        {home + "/.Qvor-Core/state.json", false},
        {scope + "/State.json", true},  // a name of its own below the directory
    });
}

TEST_F(FileScope, SeesThroughSymbolicLinks) {
    tree.link("home/user/.qvor-core/out-file", tree.path("outside/secret.txt"));
    tree.link("home/user/.qvor-core/out-dir", tree.path("outside/dir"));
    tree.link("home/user/.qvor-core/relative-out", "../notes.txt");
    tree.link("home/user/.qvor-core/dangling-out", tree.path("outside/not-there.txt"));
    tree.link("home/user/.qvor-core/in-file", scope + "/state.json");
    tree.link("home/user/.qvor-core/a/up", "..");
    // Links are followed to their targets. A target outside refuses the path, even when it dangles
    // or the path continues below a linked directory. Links that resolve inside are accepted,
    // including a/up, which points at its parent.
    expectVerdicts({
        {scope + "/out-file", false},
        {scope + "/relative-out", false},
        {scope + "/dangling-out", false},
        {scope + "/out-dir/new.json", false},
        {scope + "/out-dir/sub/new.json", false},
        {scope + "/in-file", true},
        {scope + "/a/up/state.json", true},
    });
}

TEST_F(FileScope, ALinkUnderTheWrittenFilesNameDoesNotWidenTheScope) {
    // The write scope names wizard-ui.json itself; a link of that name must not make its target
    // part of the scope.
    std::string target = tree.path("outside/secret.txt");
    // The link's own name lies in the scope, but its target lies outside, and the target's own
    // path is outside too.
    tree.link("home/user/.qvor-core/wizard-ui.json", target);
    for (const auto& path : {scope + "/wizard-ui.json", target}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(checkFilePath(path, writeScopes(), home).allowed);
        EXPECT_FALSE(checkFilePath(path, readScopes(), home).allowed);
    }
}

TEST_F(FileScope, FollowsTheDirectoryItselfThroughALink) {
    // A scope directory that is itself a link is matched through its canonical path.
    TempTree other;
    std::string otherHome = other.directory("home");
    std::string target = other.directory("data/qvor");
    other.file("data/qvor/state.json", "{}");
    other.link("home/.qvor-core", target);
    // The verdict reports the canonical scope directory, the link's target, and the path relative
    // to it.
    auto verdict = checkFilePath(otherHome + "/.qvor-core/state.json", readScopes(), otherHome);
    EXPECT_TRUE(verdict.allowed);
    EXPECT_EQ(verdict.scopeDirectory, target);
    EXPECT_EQ(verdict.relativePath, "state.json");
}

TEST_F(FileScope, FollowsALinkAboveAScopeDirectoryThatDoesNotExistYet) {
    // The home is reached through a link, and its .qvor-core is still to be made: the scope's
    // directory is the link's target joined with what is still to come.
    TempTree other;
    const std::string target = other.directory("data/users");
    other.link("home", target);
    const std::string linkedHome = other.path("home/ada");
    // Both the spelling through the link and the resolved one are admitted. Each reports the
    // resolved directory with the still-missing .qvor-core appended.
    for (const std::string& written : {linkedHome, target + "/ada"}) {
        SCOPED_TRACE(written);
        auto verdict = checkFilePath(written + "/.qvor-core/state.json", readScopes(), linkedHome);
        EXPECT_TRUE(verdict.allowed);
        EXPECT_EQ(verdict.scopeDirectory, target + "/ada/.qvor-core");
        EXPECT_EQ(verdict.relativePath, "state.json");
    }
    // A file beside the scope in the resolved tree stays outside.
    EXPECT_FALSE(checkFilePath(target + "/notes.txt", readScopes(), linkedHome).allowed);
}

// Concatenates part the given number of times, reserving the full length up front.
std::string repeated(const std::string& part, size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (size_t n = 0; n < times; ++n) text += part;
    return text;
}

TEST_F(FileScope, APathOfManyComponentsIsJudgedLikeAShortOne) {
    // 64,000 components make each path far longer than usual, and the verdicts must still follow
    // the same rules as for short paths.
    constexpr size_t COMPONENTS = 64000;
    // Nothing of it exists below the directory: in scope, as a short new path would be.
    const std::string missing = scope + repeated("/a", COMPONENTS) + "/state.json";
    EXPECT_TRUE(checkFilePath(missing, readScopes(), home).allowed);
    // Every component exists, and the walk ends outside the directory.
    const std::string outward = scope + repeated("/a/..", COMPONENTS / 2) + "/../notes.txt";
    auto outwardVerdict = checkFilePath(outward, readScopes(), home);
    EXPECT_FALSE(outwardVerdict.allowed);
    EXPECT_EQ(outwardVerdict.rejection, "forbidden path: " + outward);
    // Climbing past the root stays at the root.
    const std::string climbing = scope + repeated("/..", COMPONENTS) + tree.path("home/user/.qvor-core/state.json");
    EXPECT_TRUE(checkFilePath(climbing, readScopes(), home).allowed);
    const std::string climbingOut = scope + repeated("/..", COMPONENTS) + "/etc/passwd";
    EXPECT_FALSE(checkFilePath(climbingOut, readScopes(), home).allowed);
}

TEST_F(FileScope, WithoutAnAbsoluteHomeNothingIsInScope) {
    // An unknown home must not turn "$HOME/.qvor-core/**" into "/.qvor-core/**" or a relative scope.
    TempTree root;
    root.file(".qvor-core/state.json", "{}");
    // An empty or relative home leaves no scope. Neither /.qvor-core, a relative tree's
    // .qvor-core, nor even the real scope directory is admitted.
    for (const std::string& missingHome : {std::string(), std::string("relative/home")}) {
        SCOPED_TRACE("home '" + missingHome + "'");
        for (const auto& scopes : {readScopes(), writeScopes()}) {
            EXPECT_FALSE(checkFilePath("/.qvor-core/state.json", scopes, missingHome).allowed);
            EXPECT_FALSE(checkFilePath(root.path(".qvor-core/state.json"), scopes, missingHome).allowed);
            EXPECT_FALSE(checkFilePath(scope + "/state.json", scopes, missingHome).allowed);
        }
    }
}

TEST(FileScopeHome, WildcardsInTheHomeDirectoryAreLiteralText) {
    TempTree tree;
    auto decision = checkPageRequest(capability(), {"fs|read_text_file", "main", "main", LOCAL_PAGE});
    FileScopes scopes = fileScopesFor(capability(), decision.keptGrants);
    // Home names holding *, ? or brackets match only themselves. Sibling directories that such
    // names would match as patterns, each with its own .qvor-core, stay outside.
    for (const char* name : {"h*", "h?me", "h[ao]me"}) {
        SCOPED_TRACE(name);
        std::string home = tree.directory(std::string("wild/") + name);
        tree.file(std::string("wild/") + name + "/.qvor-core/state.json", "{}");
        tree.file("wild/hame/.qvor-core/state.json", "{}");
        tree.file("wild/home/.qvor-core/state.json", "{}");
        tree.file("wild/hxyz/.qvor-core/state.json", "{}");
        EXPECT_TRUE(checkFilePath(home + "/.qvor-core/state.json", scopes, home).allowed);
        for (const char* other : {"hame", "home", "hxyz"}) {
            EXPECT_FALSE(checkFilePath(tree.path(std::string("wild/") + other + "/.qvor-core/state.json"),
                                       scopes, home).allowed) << other;
        }
    }
}

}  // namespace
}  // namespace installer
