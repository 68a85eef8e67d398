#include "installer/host/permissions.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>

#include "installer/host/descriptor.h"
#include "installer/host/page_assets.h"

namespace installer {
namespace {

constexpr std::string_view HOME_VARIABLE = "$HOME";

// Granted to the main window of a local page; the page uses reading, writing, the opener, the
// start of the worker, and the home directory and path joining.
constexpr std::array GRANTED_OPERATIONS{
    operation::READ_TEXT_FILE,
    operation::WRITE_TEXT_FILE,
    operation::OPEN_LINK,
    operation::SPAWN,
    operation::PATH_RESOLVE_DIRECTORY,
    std::string_view("path|resolve"),
    std::string_view("path|normalize"),
    operation::PATH_JOIN,
    std::string_view("path|basename"),
    std::string_view("path|dirname"),
    std::string_view("path|extname"),
    std::string_view("path|is_absolute"),
};

// Known to the bridge but granted to nobody: asking for them is refused by the capability rather
// than reported as unknown.
constexpr std::array UNGRANTED_OPERATIONS{
    operation::EXECUTE,
    operation::KILL,
    operation::STDIN_WRITE,
    std::string_view("fs|create"),
    std::string_view("fs|open"),
    std::string_view("fs|copy_file"),
    std::string_view("fs|rename"),
    std::string_view("fs|remove"),
    std::string_view("fs|mkdir"),
    std::string_view("fs|read_dir"),
    std::string_view("fs|read_file"),
    std::string_view("fs|write_file"),
    std::string_view("fs|read_text_file_lines"),
    std::string_view("fs|read_text_file_lines_next"),
    std::string_view("fs|read"),
    std::string_view("fs|write"),
    std::string_view("fs|seek"),
    std::string_view("fs|truncate"),
    std::string_view("fs|ftruncate"),
    std::string_view("fs|stat"),
    std::string_view("fs|lstat"),
    std::string_view("fs|fstat"),
    std::string_view("fs|size"),
    std::string_view("fs|exists"),
    std::string_view("fs|watch"),
    std::string_view("fs|unwatch"),
    std::string_view("fs|start_accessing_security_scoped_resource"),
    std::string_view("fs|stop_accessing_security_scoped_resource"),
};

bool wildcardMatch(const std::string& pattern, std::string_view text) {
    return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

std::vector<std::string> splitComponents(std::string_view path) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") components.emplace_back(component);
        start = end + 1;
    }
    return components;
}

std::string joinComponents(const std::vector<std::string>& components, size_t count) {
    if (count == 0) return "/";
    std::string path;
    for (size_t n = 0; n < count; ++n) path += "/" + components[n];
    return path;
}

// Literal text as a wildcard pattern that matches exactly that text.
std::string escapeWildcards(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool hasWildcard(std::string_view component) {
    for (size_t n = 0; n < component.size(); ++n) {
        if (component[n] == '\\') {
            ++n;
        } else if (component[n] == '*' || component[n] == '?' || component[n] == '[') {
            return true;
        }
    }
    return false;
}

std::string unescape(std::string_view component) {
    std::string text;
    for (size_t n = 0; n < component.size(); ++n) {
        if (component[n] == '\\' && n + 1 < component.size()) ++n;
        text += component[n];
    }
    return text;
}

// Defined with the preparation of the paths requested, below.
std::vector<std::string> canonicalLeadingPart(const std::vector<std::string>& written);

// A file-scope pattern split into components in wildcard syntax. The leading components without a
// wildcard are literal text; the scope's directory is taken from them.
struct PathPattern {
    std::vector<std::string> components;
    size_t literalCount = 0;

    [[nodiscard]] size_t scopeDirectoryCount() const {
        return literalCount == components.size() && literalCount > 0 ? literalCount - 1
                                                                     : literalCount;
    }
    [[nodiscard]] std::string literalPath(size_t count) const {
        std::vector<std::string> literal;
        for (size_t n = 0; n < count; ++n) literal.push_back(unescape(components[n]));
        return joinComponents(literal, count);
    }
};

PathPattern makePattern(std::vector<std::string> components) {
    PathPattern pattern{std::move(components), 0};
    while (pattern.literalCount < pattern.components.size() &&
           !hasWildcard(pattern.components[pattern.literalCount])) {
        ++pattern.literalCount;
    }
    return pattern;
}

std::optional<std::string> entryText(const nlohmann::json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    if (entry.is_object()) {
        auto path = entry.find("path");
        if (path != entry.end() && path->is_string()) return path->get<std::string>();
    }
    return std::nullopt;
}

// The entry's pattern and, when a leading part of its directory exists, the same pattern with the
// longest existing leading part replaced by its canonical path. The canonical form comes first, so that the
// scope's directory chosen for the open is the resolved one.
std::vector<PathPattern> patternsFor(const nlohmann::json& entry, const std::string& home) {
    auto text = entryText(entry);
    if (!text) return {};
    std::vector<std::string> components;
    std::string_view rest = *text;
    if (rest.starts_with(HOME_VARIABLE) &&
        (rest.size() == HOME_VARIABLE.size() || rest[HOME_VARIABLE.size()] == '/')) {
        // Without an absolute home the entry names nothing; read as written it would name a
        // directory at the root or below the working directory.
        if (!home.starts_with('/')) return {};
        // The home directory is text, not a pattern: a "*" or "[" in it matches only itself.
        for (const auto& component : splitComponents(home)) {
            components.push_back(escapeWildcards(component));
        }
        rest.remove_prefix(HOME_VARIABLE.size());
    }
    for (auto& component : splitComponents(rest)) components.push_back(std::move(component));
    PathPattern given = makePattern(components);

    // Only the directory part is resolved, by the same walk as the paths requested: a pattern that
    // names one file keeps naming that file, so that a link planted under its name cannot carry the
    // scope to the link's target.
    std::vector<PathPattern> patterns;
    const size_t count = given.scopeDirectoryCount();
    if (count > 0) {
        std::vector<std::string> directory;
        for (size_t n = 0; n < count; ++n) directory.push_back(unescape(given.components[n]));
        std::vector<std::string> resolved;
        for (const auto& component : canonicalLeadingPart(directory)) {
            resolved.push_back(escapeWildcards(component));
        }
        resolved.insert(resolved.end(), given.components.begin() + static_cast<long>(count),
                        given.components.end());
        if (resolved != given.components) patterns.push_back(makePattern(std::move(resolved)));
    }
    patterns.push_back(std::move(given));
    return patterns;
}

// "**" spans any number of components, but never one that starts with ".".
bool matchFrom(const std::vector<std::string>& pattern, size_t p,
               const std::vector<std::string>& path, size_t s) {
    if (p == pattern.size()) return s == path.size();
    if (pattern[p] == "**") {
        for (size_t k = s; k <= path.size(); ++k) {
            if (matchFrom(pattern, p + 1, path, k)) return true;
            if (k < path.size() && path[k].starts_with('.')) return false;
        }
        return false;
    }
    if (s == path.size()) return false;
    return ::fnmatch(pattern[p].c_str(), path[s].c_str(), FNM_PERIOD) == 0 &&
           matchFrom(pattern, p + 1, path, s + 1);
}

// The canonical components of the longest leading part of `written` that exists, followed by the
// rest as written. One walk from the root, entering one component at a time beneath the last and
// following links as the kernel does, so that the cost grows with the path's length only (a path
// of many components resolved prefix by prefix would cost the square of it).
std::vector<std::string> canonicalLeadingPart(const std::vector<std::string>& written) {
    constexpr int MAX_LINKS = 40;  // as many as the kernel follows in one lookup
    Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return written;
    std::vector<std::string> resolved;
    int links = 0;
    for (size_t index = 0; index < written.size(); ++index) {
        // Where the walk stood before this component, kept once the component turns out to be a
        // link, whose expansion may still fail part way.
        std::optional<std::vector<std::string>> before;
        std::deque<std::string> pending{written[index]};
        bool entered = true;
        while (entered && !pending.empty()) {
            const std::string name = std::move(pending.front());
            pending.pop_front();
            if (name == "..") {
                const int parent = ::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                entered = parent >= 0;
                if (!entered) break;
                current.reset(parent);
                if (!resolved.empty()) resolved.pop_back();
                continue;
            }
            struct stat status {};
            entered = ::fstatat(current.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
            if (!entered) break;
            if (S_ISLNK(status.st_mode)) {
                std::string target(PATH_MAX, '\0');
                const ssize_t length = ::readlinkat(current.get(), name.c_str(), target.data(), target.size());
                entered = ++links <= MAX_LINKS && length > 0 && static_cast<size_t>(length) < target.size();
                if (!entered) break;
                target.resize(static_cast<size_t>(length));
                if (!before) before = resolved;
                const std::vector<std::string> parts = splitComponents(target);
                pending.insert(pending.begin(), parts.begin(), parts.end());
                if (target.starts_with('/')) {
                    current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    entered = current.get() >= 0;
                    resolved.clear();
                }
                continue;
            }
            const int next = ::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            entered = next >= 0;
            if (!entered) break;
            current.reset(next);
            resolved.push_back(name);
        }
        if (!entered) {
            std::vector<std::string> prepared = before ? std::move(*before) : std::move(resolved);
            prepared.insert(prepared.end(), written.begin() + static_cast<long>(index), written.end());
            return prepared;
        }
    }
    return resolved;
}

// The path the scopes are matched against: a final link taken one level, then the longest
// existing leading part canonical, so that a link anywhere on the way is seen through even when
// the file itself does not exist yet. Components after that part stay as written, ".." included.
std::vector<std::string> preparePath(std::string_view requested) {
    std::string path(requested);
    if (!path.starts_with('/')) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length > 0) {
            target.resize(static_cast<size_t>(length));
            if (target.starts_with('/')) {
                path = target;
            } else {
                path = path.substr(0, path.rfind('/') + 1) + target;
            }
        }
    }
    // Split keeping "..", so that the walk sees the leading parts as written.
    return canonicalLeadingPart(splitComponents(path));
}

// The operation scopes that the kept grants name, in grant order.
std::vector<const ScopeLists*> grantedScopes(const PageCapability& capability,
                                             const std::vector<OperationGrant>& keptGrants) {
    std::vector<const ScopeLists*> scopes;
    for (const auto& grant : keptGrants) {
        if (!grant.scope) continue;
        auto scope = capability.operationScopes.find(*grant.scope);
        if (scope != capability.operationScopes.end()) scopes.push_back(&scope->second);
    }
    return scopes;
}

}  // namespace

const std::vector<std::string_view>& knownServiceOperations() {
    static const std::vector<std::string_view> operations = [] {
        std::vector<std::string_view> all(GRANTED_OPERATIONS.begin(), GRANTED_OPERATIONS.end());
        all.insert(all.end(), UNGRANTED_OPERATIONS.begin(), UNGRANTED_OPERATIONS.end());
        return all;
    }();
    return operations;
}

bool isKnownServiceOperation(std::string_view identifier) {
    const auto& known = knownServiceOperations();
    return std::find(known.begin(), known.end(), identifier) != known.end();
}

PageCapability buildPageCapability(const std::filesystem::path& workerScript) {
    PageCapability capability;
    for (std::string_view identifier : GRANTED_OPERATIONS) {
        OperationGrant grant;
        grant.local = true;
        grant.windows = {std::string(MAIN_WINDOW_LABEL)};
        if (identifier == operation::WRITE_TEXT_FILE) grant.scope = WRITE_SCOPE;
        if (identifier == operation::SPAWN) grant.scope = SPAWN_SCOPE;
        capability.grants.emplace(std::string(identifier), std::vector<OperationGrant>{grant});
    }
    nlohmann::json environment = nlohmann::json::array();
    for (std::string_view name : WORKER_ENVIRONMENT_NAMES) environment.push_back(name);
    capability.operationScopes[SPAWN_SCOPE].allow.push_back({{"name", std::string(WORKER_COMMAND_NAME)},
                                                             {"cmd", workerScript.string()},
                                                             {"args", true},
                                                             {"env", std::move(environment)}});
    capability.operationScopes[WRITE_SCOPE].allow.push_back(
        {{"path", "$HOME/.qvor-core/wizard-ui.json"}});
    capability.serviceScopes[std::string(FILE_SERVICE)].allow.emplace_back("$HOME/.qvor-core/**");
    capability.checksHostCommands = false;
    return capability;
}

std::filesystem::path workerScriptPath() {
    std::string executable(PATH_MAX, '\0');
    ssize_t length = ::readlink("/proc/self/exe", executable.data(), executable.size());
    if (length <= 0 || static_cast<size_t>(length) >= executable.size()) return {};
    executable.resize(static_cast<size_t>(length));
    return std::filesystem::path(executable).parent_path() / "resources" / "bootstrap.sh";
}

bool isLocalPage(std::string_view pageUrl) {
    size_t colon = pageUrl.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : pageUrl.substr(0, colon)) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '-' || c == '.';
        if (!allowed) return false;
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme == LOCAL_PAGE_SCHEME;
}

std::string forbiddenPathRejection(std::string_view path) {
    return "forbidden path: " + std::string(path);
}

std::string notFoundRejection(std::string_view identifier) {
    return "Command " + std::string(identifier) + " not found";
}

std::string invalidArgsRejection(std::string_view member, std::string_view command,
                                 std::string_view expected) {
    return "invalid args `" + std::string(member) + "` for command `" + std::string(command) +
           "`: " + std::string(expected);
}

PageRequestDecision checkPageRequest(const PageCapability& capability, const PageRequest& request) {
    PageRequestDecision decision;
    if (request.identifier == operation::CHANNEL_FETCH) {
        decision.serviceOperation = true;
        decision.allowed = true;
        return decision;
    }
    decision.serviceOperation = isKnownServiceOperation(request.identifier);
    bool local = isLocalPage(request.pageUrl);

    auto grants = capability.grants.find(request.identifier);
    if (grants != capability.grants.end() && !capability.denials.contains(request.identifier)) {
        for (const auto& grant : grants->second) {
            bool originFits = grant.local ? local
                                          : !local && wildcardMatch(grant.remoteUrlPattern, request.pageUrl);
            if (!originFits) continue;
            bool windowFits = std::any_of(
                grant.windows.begin(), grant.windows.end(),
                [&](const std::string& pattern) { return wildcardMatch(pattern, request.windowLabel); });
            bool webviewFits = std::any_of(
                grant.webviews.begin(), grant.webviews.end(),
                [&](const std::string& pattern) { return wildcardMatch(pattern, request.webviewLabel); });
            if (windowFits || webviewFits) decision.keptGrants.push_back(grant);
        }
    }

    if (!decision.serviceOperation && local && !capability.checksHostCommands) {
        decision.allowed = true;
    } else {
        decision.allowed = !decision.keptGrants.empty();
    }
    if (!decision.allowed) {
        decision.rejection = "Command " + std::string(request.identifier) + " not allowed by ACL";
    }
    return decision;
}

FileScopes fileScopesFor(const PageCapability& capability,
                         const std::vector<OperationGrant>& keptGrants) {
    FileScopes scopes;
    auto service = capability.serviceScopes.find(FILE_SERVICE);
    if (service != capability.serviceScopes.end()) scopes = service->second;
    for (const ScopeLists* scope : grantedScopes(capability, keptGrants)) {
        scopes.allow.insert(scopes.allow.end(), scope->allow.begin(), scope->allow.end());
        scopes.deny.insert(scopes.deny.end(), scope->deny.begin(), scope->deny.end());
    }
    return scopes;
}

FilePathVerdict checkFilePath(std::string_view requestedPath, const FileScopes& scopes,
                              const std::string& home) {
    FilePathVerdict verdict;
    verdict.path = std::string(requestedPath);
    verdict.rejection = forbiddenPathRejection(requestedPath);
    // A NUL byte would cut the path short at every system call while the match saw all of it.
    if (requestedPath.empty() || requestedPath.find('\0') != std::string_view::npos) return verdict;
    std::vector<std::string> prepared = preparePath(requestedPath);

    for (const auto& entry : scopes.deny) {
        for (const auto& pattern : patternsFor(entry, home)) {
            if (matchFrom(pattern.components, 0, prepared, 0)) return verdict;
        }
    }
    for (const auto& entry : scopes.allow) {
        for (const auto& pattern : patternsFor(entry, home)) {
            if (!matchFrom(pattern.components, 0, prepared, 0)) continue;
            size_t directoryCount = pattern.scopeDirectoryCount();
            verdict.allowed = true;
            verdict.rejection.clear();
            verdict.scopeDirectory = pattern.literalPath(directoryCount);
            std::string relative;
            for (size_t n = directoryCount; n < prepared.size(); ++n) {
                if (!relative.empty()) relative += '/';
                relative += prepared[n];
            }
            verdict.relativePath = relative.empty() ? std::string(".") : std::move(relative);
            return verdict;
        }
    }
    return verdict;
}

ScopedCommandResolution resolveScopedCommand(const ScopedCommandRequest& request,
                                             const PageCapability& capability,
                                             const std::vector<OperationGrant>& keptGrants) {
    ScopedCommandResolution resolution;
    resolution.rejection = "program not allowed on the configured shell scope: " + request.program;

    std::vector<const nlohmann::json*> entries;
    for (const ScopeLists* scope : grantedScopes(capability, keptGrants)) {
        for (const auto& entry : scope->allow) entries.push_back(&entry);
    }
    auto service = capability.serviceScopes.find(SHELL_SERVICE);
    if (service != capability.serviceScopes.end()) {
        for (const auto& entry : service->second.allow) entries.push_back(&entry);
    }

    const nlohmann::json* chosen = nullptr;
    for (const auto* entry : entries) {
        if (!entry->is_object()) continue;
        auto name = entry->find("name");
        if (name != entry->end() && name->is_string() && name->get<std::string>() == request.program) {
            chosen = entry;
            break;
        }
    }
    if (chosen == nullptr) return resolution;
    auto sidecar = chosen->find("sidecar");
    bool entryIsSidecar = sidecar != chosen->end() && sidecar->is_boolean() && sidecar->get<bool>();
    if (entryIsSidecar != request.sidecar) return resolution;
    auto command = chosen->find("cmd");
    if (command == chosen->end() || !command->is_string() || command->get<std::string>().empty()) {
        return resolution;
    }

    auto environmentRule = chosen->find("env");
    for (const auto& name : request.environmentNames) {
        if (environmentRule == chosen->end() || !environmentRule->is_array() ||
            std::find(environmentRule->begin(), environmentRule->end(), name) == environmentRule->end()) {
            return resolution;
        }
    }

    std::vector<std::string> arguments;
    if (request.args.is_string()) {
        if (request.args.get<std::string>().find('\0') != std::string::npos) return resolution;
        arguments.push_back(request.args.get<std::string>());
    } else if (request.args.is_array()) {
        for (const auto& argument : request.args) {
            // exec cannot pass a NUL byte; cutting the argument short would change it.
            if (!argument.is_string() || argument.get<std::string>().find('\0') != std::string::npos) {
                return resolution;
            }
            arguments.push_back(argument.get<std::string>());
        }
    } else if (!request.args.is_null()) {
        return resolution;
    }
    auto argsRule = chosen->find("args");
    bool anyArguments = argsRule != chosen->end() && argsRule->is_boolean() && argsRule->get<bool>();
    // Positional argument rules are not part of this capability and admit nothing here.
    if (!anyArguments && !arguments.empty()) return resolution;

    resolution.ok = true;
    resolution.rejection.clear();
    resolution.program = command->get<std::string>();
    resolution.args = std::move(arguments);
    return resolution;
}

}  // namespace installer
