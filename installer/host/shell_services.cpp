/*
 * Implements the shell-command, file and path services that the bridge routes page calls to. Each
 * service's handle checks the operation name, returns false for any it does not know so the call
 * can go elsewhere, and otherwise validates the call's JSON arguments and answers through the
 * Reply on every path. The shell-command service turns a valid spawn into a child run: the run's
 * events become JSON messages on the page's channel, and the channel hub also acts as the run's
 * output gate. Spawn requests may set only the variables that workerEnvironment builds, and only
 * to its values. The file service keeps reads and writes inside the call's file scopes, and the
 * path service works on path text alone.
 */
#include "installer/host/shell_services.h"

#include "installer/host/app_config.h"
#include "installer/host/scoped_files.h"
#include "installer/host/shell_command_runner.h"
#include "installer/host/shell_lines.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <variant>

namespace installer::shell {

namespace {

// Returns nothing on success; otherwise returns the GError's message, after freeing the error, or
// a fixed text when the call failed without setting one.
std::optional<std::string> launchWithSystemHandler(const std::string& link) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) return std::nullopt;
  std::string message = error != nullptr ? error->message : "the link could not be opened";
  if (error != nullptr) g_error_free(error);
  return message;
}

// Every message has the form {"event": name, "payload": ...}. A terminated payload always carries
// both keys, with null for the one that is absent: a normal exit 0 gives {"code": 0, "signal":
// null}.
nlohmann::json eventMessage(const CommandEvent& event) {
  switch (event.kind) {
    case CommandEventKind::stdoutLine:
      return {{"event", "Stdout"}, {"payload", event.text}};
    case CommandEventKind::stderrLine:
      return {{"event", "Stderr"}, {"payload", event.text}};
    case CommandEventKind::error:
      return {{"event", "Error"}, {"payload", event.text}};
    case CommandEventKind::terminated: {
      nlohmann::json payload{{"code", nullptr}, {"signal", nullptr}};
      if (event.exitCode) payload["code"] = *event.exitCode;
      if (event.signal) payload["signal"] = *event.signal;
      return {{"event", "Terminated"}, {"payload", payload}};
    }
  }
  // Only reached for a kind outside the four handled above, which is sent as JSON null.
  return nullptr;
}

// Whether every variable the request sets holds the value the host builds for it. Without a home
// directory there is nothing to hold them against, and none is admitted.
bool isWorkerEnvironment(const std::vector<std::pair<std::string, std::string>>& requested) {
  // An empty request passes even without a home directory, since there is nothing to check.
  if (requested.empty()) return true;
  const std::string home = userHomeDirectory();
  if (home.empty()) return false;
  // A name missing from this list (say "LD_PRELOAD"), or a listed name with another value (say
  // PATH="/tmp"), rejects the whole request.
  const auto expected = workerEnvironment(home);
  for (const auto& [name, value] : requested) {
    const auto found = std::find_if(expected.begin(), expected.end(),
                                    [&name](const auto& variable) { return variable.first == name; });
    if (found == expected.end() || found->second != value) return false;
  }
  return true;
}

class ShellCommandService final : public Service {
 public:
  explicit ShellCommandService(LinkLauncher launcher) : launcher_(std::move(launcher)) {}

  std::string_view name() const override { return SHELL_SERVICE; }

  // Without an "open" setting, openAllowList_ stays empty and open refuses every link. A pattern
  // that fails to compile returns its message, which fails the set-up.
  std::optional<std::string> setUp(const nlohmann::json& settings) override {
    const std::optional<std::string> open = textArgument(settings, "open");
    if (!open) return std::nullopt;  // no opener pattern: nothing opens
    auto compiled = LinkAllowList::compile(*open);
    if (auto* failure = std::get_if<std::string>(&compiled)) return *failure;
    openAllowList_.emplace(std::get<LinkAllowList>(std::move(compiled)));
    return std::nullopt;
  }

  bool handle(const ServiceCall& call, Reply& reply) override {
    if (call.operation == "spawn") {
      spawn(call, reply);
      return true;
    }
    if (call.operation == "open") {
      open(call, reply);
      return true;
    }
    return false;
  }

 private:
  // Every argument is checked before the scope is consulted, and the channel is attached only
  // after both the scope check and the environment check have passed.
  void spawn(const ServiceCall& call, Reply& reply) {
    const std::optional<std::string> program = textArgument(call.args, "program");
    if (!program) {
      reply.reject(invalidArgsRejection("program", "spawn", "expected a text"));
      return;
    }
    const std::optional<std::string> channel = textArgument(call.args, "channel");
    if (!channel) {
      reply.reject(invalidArgsRejection("channel", "spawn", "expected a channel id"));
      return;
    }
    const nlohmann::json* sidecar = argumentMember(call.args, "sidecar");
    if (sidecar != nullptr && !sidecar->is_boolean()) {
      reply.reject(invalidArgsRejection("sidecar", "spawn", "expected true or false"));
      return;
    }
    std::vector<std::pair<std::string, std::string>> environment;
    // A null "env" counts as absent.
    if (const nlohmann::json* env = argumentMember(call.args, "env"); env != nullptr && !env->is_null()) {
      if (!env->is_object()) {
        reply.reject(invalidArgsRejection("env", "spawn", "expected an object of texts"));
        return;
      }
      for (const auto& [name, value] : env->items()) {
        // A variable name that is empty or holds '=' could not be written as a NAME=value entry,
        // so it is refused.
        if (!value.is_string() || name.empty() || name.find('=') != std::string::npos) {
          reply.reject(invalidArgsRejection("env", "spawn", "expected an object of texts"));
          return;
        }
        environment.emplace_back(name, value.get<std::string>());
      }
    }
    const nlohmann::json* args = argumentMember(call.args, "args");
    std::vector<std::string> environmentNames;
    for (const auto& variable : environment) environmentNames.push_back(variable.first);
    // The scope check sees "args" as raw JSON (null when absent), "sidecar" as false when absent,
    // and only the names of the requested variables; their values are checked below.
    const ScopedCommandRequest request{*program, args != nullptr ? *args : nlohmann::json(),
                                       sidecar != nullptr && sidecar->get<bool>(),
                                       std::move(environmentNames)};
    const ScopedCommandResolution resolved =
        resolveScopedCommand(request, call.context.capability, call.keptGrants);
    if (!resolved.ok) {
      reply.reject(resolved.rejection);
      return;
    }
    if (!isWorkerEnvironment(environment)) {
      reply.reject("program not allowed on the configured shell scope: " + *program);
      return;
    }
    ChannelHub& channels = call.channels;
    // Attached before the start, so the run's first event already has a channel to go to. The hub
    // serves both as the sink's target and as the gate, so it must outlive the run.
    channels.attach(*channel);
    // The hub holds the run's reading back while the page has not collected its lines.
    const CommandStart start = startCommand(
        CommandSpec{resolved.program.string(), resolved.args, std::move(environment)},
        [&channels, channelId = *channel](const CommandEvent& event) {
          channels.send(channelId, eventMessage(event));
        },
        &channels);
    if (!start.started) {
      reply.reject("failed to start " + resolved.program.string() + ": " + start.error);
      return;
    }
    // The page gets the child's pid, and the output follows as channel messages.
    reply.resolve(start.pid);
  }

  void open(const ServiceCall& call, Reply& reply) {
    const std::optional<std::string> link = textArgument(call.args, "url");
    if (!link) {
      reply.reject(invalidArgsRejection("url", "open", "expected a text"));
      return;
    }
    if (!openAllowList_ || !openAllowList_->admits(*link)) {
      reply.reject("link not allowed by the open allow-list: " + *link);
      return;
    }
    // The launcher reports a failure as text, and that text becomes the rejection.
    if (auto failure = launcher_(*link)) {
      reply.reject(*failure);
      return;
    }
    reply.resolve(nullptr);
  }

  LinkLauncher launcher_;
  std::optional<LinkAllowList> openAllowList_;
};

// The bytes as they are, in a form the page turns back into them: the text itself where it is
// UTF-8 (what the worker's documents are), so that it costs a few bytes per byte at most, and
// base64 where it is not, since a JSON text carries only UTF-8.
nlohmann::json fileContentsMessage(const std::string& bytes) {
  // The bytes 0x61 0xFF are not UTF-8, so they go out as {"base64": "Yf8="}.
  if (isValidUtf8(bytes)) return {{"text", bytes}};
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  nlohmann::json message{{"base64", std::string(encoded)}};
  g_free(encoded);
  return message;
}

class FileService final : public Service {
 public:
  std::string_view name() const override { return FILE_SERVICE; }
  std::optional<std::string> setUp(const nlohmann::json&) override { return std::nullopt; }

  bool handle(const ServiceCall& call, Reply& reply) override {
    const bool read = call.operation == "read_text_file";
    const bool write = call.operation == "write_text_file";
    if (!read && !write) return false;
    const std::string command(call.operation);
    const std::optional<std::string> path = textArgument(call.args, "path");
    if (!path) {
      reply.reject(invalidArgsRejection("path", command, "expected a text"));
      return true;
    }
    // The scopes and the home directory are looked up afresh on each call.
    const FileScopes scopes = fileScopesFor(call.context.capability, call.keptGrants);
    const std::string home = userHomeDirectory();
    if (read) {
      const FileOutcome outcome = readTextFileInScope(*path, scopes, home);
      if (!outcome.ok) {
        reply.reject(outcome.error);
        return true;
      }
      reply.resolve(fileContentsMessage(outcome.text));
      return true;
    }
    const nlohmann::json* contents = argumentMember(call.args, "contents");
    std::string data;
    // A text is written as its bytes. A list writes one byte per element: [104, 105] writes "hi",
    // and an empty list writes no bytes.
    if (contents != nullptr && contents->is_string()) {
      data = contents->get<std::string>();
    } else if (contents != nullptr && contents->is_array()) {
      for (const auto& byte : *contents) {
        // The whole value: narrowed first, 4294967362 would pass as 66.
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
          reply.reject(invalidArgsRejection("contents", command, "expected a text or a list of byte values"));
          return true;
        }
        // Only reached after the check above, so every value here lies in 0..255. Negative and
        // fractional numbers fail is_number_unsigned and never get here.
        data.push_back(static_cast<char>(byte.get<std::uint64_t>()));
      }
    } else {
      reply.reject(invalidArgsRejection("contents", command, "expected a text or a list of byte values"));
      return true;
    }
    const FileOutcome outcome = writeTextFileInScope(*path, data, scopes, home);
    if (!outcome.ok) {
      reply.reject(outcome.error);
    } else {
      reply.resolve(nullptr);
    }
    return true;
  }
};

// Gives nothing when the argument is absent, is not a list, or holds any element that is not text.
// An empty list gives an empty vector.
std::optional<std::vector<std::string>> textListArgument(const nlohmann::json& args, std::string_view name) {
  const nlohmann::json* found = argumentMember(args, name);
  if (found == nullptr || !found->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& part : *found) {
    if (!part.is_string()) return std::nullopt;
    texts.push_back(part.get<std::string>());
  }
  return texts;
}

// A path without the trailing separator that lexical normalisation leaves on directories.
std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A lone "/" keeps its slash, because the loop stops at size 1; "a//" becomes "a".
  return path;
}

// The path service works on path text only: nothing here touches the file system.
class PathService final : public Service {
 public:
  std::string_view name() const override { return "path"; }
  std::optional<std::string> setUp(const nlohmann::json&) override { return std::nullopt; }

  bool handle(const ServiceCall& call, Reply& reply) override {
    const std::string command(call.operation);
    if (command == "resolve_directory") {
      const auto directory = textArgument(call.args, "directory");
      // "home" is the only directory name accepted.
      if (!directory || *directory != "home") {
        reply.reject(invalidArgsRejection("directory", command, "only \"home\" is known"));
        return true;
      }
      const std::string home = userHomeDirectory();
      if (home.empty()) {
        reply.reject("unknown path: the home directory cannot be found");
      } else {
        reply.resolve(home);
      }
      return true;
    }
    if (command == "join" || command == "resolve") {
      const auto parts = textListArgument(call.args, "paths");
      if (!parts) {
        reply.reject(invalidArgsRejection("paths", command, "expected a list of texts"));
        return true;
      }
      // join starts from an empty path, and resolve starts from the current directory; if that
      // lookup fails, the result stays relative. A part that is absolute replaces everything
      // joined before it: ["a", "/b"] gives "/b".
      std::filesystem::path joined;
      if (command == "resolve") {
        std::error_code ignored;
        joined = std::filesystem::current_path(ignored);
      }
      for (const auto& part : *parts) joined /= part;
      // With current directory "/work", resolve of ["x", "../y/"] gives "/work/x/../y/", which
      // normalises to "/work/y/" and is returned as "/work/y". join of ["a", "b"] returns "a/b"
      // without any normalising.
      reply.resolve(command == "resolve" ? withoutTrailingSeparator(joined.lexically_normal().string())
                                         : joined.string());
      return true;
    }
    if (command == "normalize" || command == "basename" || command == "dirname" || command == "extname" ||
        command == "is_absolute") {
      const auto text = textArgument(call.args, "path");
      if (!text) {
        reply.reject(invalidArgsRejection("path", command, "expected a text"));
        return true;
      }
      // Trailing separators are dropped first, so "a/b/" has basename "b" and dirname "a" rather
      // than an empty name.
      const std::filesystem::path path(withoutTrailingSeparator(*text));
      if (command == "normalize") {
        // lexically_normal turns an empty path into an empty path, so "." is returned for it
        // explicitly. "a/./b/../" gives "a".
        reply.resolve(text->empty() ? std::string(".")
                                    : withoutTrailingSeparator(std::filesystem::path(*text).lexically_normal().string()));
      } else if (command == "basename") {
        reply.resolve(path.filename().string());
      } else if (command == "dirname") {
        reply.resolve(path.parent_path().string());
      } else if (command == "extname") {
        // "x.tar.gz" gives "gz". A name that only starts with a dot, such as ".bashrc", has no
        // extension and is rejected.
        const std::string extension = path.extension().string();
        if (extension.empty()) {
          reply.reject("the path has no extension: " + *text);
        } else {
          reply.resolve(extension.substr(1));
        }
      } else {
        reply.resolve(path.is_absolute());
      }
      return true;
    }
    return false;
  }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> workerEnvironment(const std::string& home) {
  // The user name is the last component of the trimmed home: "/home/worker/" gives "worker", while
  // "/" or an empty home keeps "user". A home with no slash is taken whole.
  std::string user = "user";
  const std::string trimmed = withoutTrailingSeparator(home);
  if (const size_t slash = trimmed.rfind('/'); slash + 1 < trimmed.size()) user = trimmed.substr(slash + 1);
  return {{"PATH", home + "/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin"},
          {"HOME", home},
          {"USER", user},
          {"SHELL", "/bin/bash"},
          {"TMPDIR", "/tmp"}};
}

std::unique_ptr<Service> createShellCommandService() {
  // The default launcher hands links to the desktop's default handler through GIO.
  return std::make_unique<ShellCommandService>(&launchWithSystemHandler);
}

std::unique_ptr<Service> createShellCommandService(LinkLauncher launcher) {
  return std::make_unique<ShellCommandService>(std::move(launcher));
}

std::unique_ptr<Service> createFileService() { return std::make_unique<FileService>(); }

std::unique_ptr<Service> createPathService() { return std::make_unique<PathService>(); }

}  // namespace installer::shell
