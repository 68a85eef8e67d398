// The page's compiled-in capability and the three checks that apply it: which page may ask for which
// operation (checkPageRequest), which files the file service may touch (checkFilePath), and which
// program a start request may run with which arguments (resolveScopedCommand). The refusal texts
// are the ones the page receives.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer {

// Identifiers under which the bridge knows the service operations: "<service>|<operation>".
namespace operation {
inline constexpr std::string_view READ_TEXT_FILE = "fs|read_text_file";
inline constexpr std::string_view WRITE_TEXT_FILE = "fs|write_text_file";
inline constexpr std::string_view OPEN_LINK = "shell|open";
inline constexpr std::string_view SPAWN = "shell|spawn";
inline constexpr std::string_view EXECUTE = "shell|execute";
inline constexpr std::string_view KILL = "shell|kill";
inline constexpr std::string_view STDIN_WRITE = "shell|stdin_write";
inline constexpr std::string_view PATH_RESOLVE_DIRECTORY = "path|resolve_directory";
inline constexpr std::string_view PATH_JOIN = "path|join";
// The bridge's own request for queued channel messages; never refused by the capability.
inline constexpr std::string_view CHANNEL_FETCH = "channel|fetch";
}  // namespace operation

// Service names as they key the service scopes.
inline constexpr std::string_view FILE_SERVICE = "fs";
inline constexpr std::string_view SHELL_SERVICE = "shell";

// The one window every grant names.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The program name a start request must give to run the worker script.
inline constexpr std::string_view WORKER_COMMAND_NAME = "bootstrap";

// Every service operation the bridge knows, granted or not, in a fixed order. An identifier outside
// this list is not a service operation: the bridge hands it to the host's command handler.
[[nodiscard]] const std::vector<std::string_view>& knownServiceOperations();
[[nodiscard]] bool isKnownServiceOperation(std::string_view identifier);

struct OperationGrant {
    bool local = true;               // false: a remote grant for pages matching remoteUrlPattern
    std::string remoteUrlPattern;
    std::vector<std::string> windows;   // wildcard patterns over window labels, case significant
    std::vector<std::string> webviews;  // wildcard patterns over web-view labels
    std::optional<std::uint64_t> scope; // a key of PageCapability::operationScopes
};

// Allow and deny entries; what an entry means belongs to the service that reads it.
struct ScopeLists {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

inline constexpr std::uint64_t SPAWN_SCOPE = 1;
inline constexpr std::uint64_t WRITE_SCOPE = 2;

struct PageCapability {
    std::map<std::string, std::vector<OperationGrant>, std::less<>> grants;
    std::map<std::string, std::vector<OperationGrant>, std::less<>> denials;
    std::map<std::uint64_t, ScopeLists> operationScopes;
    std::map<std::string, ScopeLists, std::less<>> serviceScopes;
    bool checksHostCommands = false;
};

// The installer's capability; workerScript is the program the "bootstrap" entry starts.
[[nodiscard]] PageCapability buildPageCapability(const std::filesystem::path& workerScript);

// The worker script resources/bootstrap.sh in the directory that holds the running executable
// (found through /proc/self/exe, never through the working directory). Empty when the executable's
// path cannot be read.
[[nodiscard]] std::filesystem::path workerScriptPath();

// Who asked: the requesting window's and web view's labels and the page's address.
struct PageRequest {
    std::string_view identifier;
    std::string_view windowLabel;
    std::string_view webviewLabel;
    std::string_view pageUrl;
};

// A local page is one served by the host itself: its scheme is the embedded-asset scheme.
[[nodiscard]] bool isLocalPage(std::string_view pageUrl);

struct PageRequestDecision {
    bool allowed = false;
    bool serviceOperation = false;         // false: goes to the host's command handler
    std::vector<OperationGrant> keptGrants;
    std::string rejection;                 // "Command <id> not allowed by ACL" when refused
};

// Decides whether a request may run, before anything of it runs. An allowed host command may still
// be answered with "Command <id> not found" (notFoundRejection) when nobody serves it.
[[nodiscard]] PageRequestDecision checkPageRequest(const PageCapability& capability,
                                                   const PageRequest& request);
[[nodiscard]] std::string notFoundRejection(std::string_view identifier);

// The refusal of a call whose argument `member` has the wrong form, for the services and the host's
// own command alike.
[[nodiscard]] std::string invalidArgsRejection(std::string_view member, std::string_view command,
                                               std::string_view expected);

// "forbidden path: " and the path: the one refusal of a file outside the scopes, or of an open that
// would leave them.
[[nodiscard]] std::string forbiddenPathRejection(std::string_view path);

// The file-scope entries that apply to one file request: the file service's scope followed by the
// operation scopes that the kept grants name.
using FileScopes = ScopeLists;
[[nodiscard]] FileScopes fileScopesFor(const PageCapability& capability,
                                       const std::vector<OperationGrant>& keptGrants);

struct FilePathVerdict {
    bool allowed = false;
    std::string path;        // the requested path, to act on
    std::string rejection;   // "forbidden path: <requested>"
    // Where the matched scope lets the open happen: the scope's directory (canonical where it
    // exists) and the prepared path relative to it, for an open that follows no link.
    std::filesystem::path scopeDirectory;
    std::filesystem::path relativePath;
};

// Matches the prepared path (a final link taken one level, the longest existing leading part
// resolved to its canonical path, "." and empty components dropped, ".." kept) against the scopes.
// Letter case counts; "*", "?" and classes never match "/"; "**" spans components; a component
// starting with "." is matched only by a literal ".". A leading "$HOME" in an entry is replaced by
// `home` as literal text.
[[nodiscard]] FilePathVerdict checkFilePath(std::string_view requestedPath,
                                            const FileScopes& scopes, const std::string& home);

// The only variables a start request may lay over the installer's environment for the worker.
// Any other name (a loader variable such as LD_PRELOAD among them) would let the page choose code
// that runs inside the worker.
inline constexpr std::array<std::string_view, 5> WORKER_ENVIRONMENT_NAMES{"PATH", "HOME", "USER",
                                                                          "SHELL", "TMPDIR"};

// A start request of the shell-command service. `args` is a JSON array of texts, one text, or
// null for none; anything else is refused. `environmentNames` are the names of the variables the
// request sets; the chosen entry's "env" list must hold each of them, byte for byte.
struct ScopedCommandRequest {
    std::string program;
    nlohmann::json args;
    bool sidecar = false;
    std::vector<std::string> environmentNames;
};

struct ScopedCommandResolution {
    bool ok = false;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::string rejection;  // "program not allowed on the configured shell scope: <name>"
};

[[nodiscard]] ScopedCommandResolution resolveScopedCommand(
    const ScopedCommandRequest& request, const PageCapability& capability,
    const std::vector<OperationGrant>& keptGrants);

}  // namespace installer
