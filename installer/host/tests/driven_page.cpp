#include "installer/host/tests/driven_page.h"

#include "installer/host/tests/user_directories.h"

#include "installer/host/app_config.h"
#include "installer/host/shell.h"
#include "installer/host/shell_services.h"

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace installer::testing {

// getline splits on newlines, so a final newline adds no empty entry and an empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Each line's text up to its first tab is dropped, and every tab-separated field after it becomes
// one argument: "run\t--companions\tollama" gives ["--companions", "ollama"]. A line with no tab
// still adds an empty run.
Json recordedRuns(const std::filesystem::path& file) {
  Json runs = Json::array();
  for (const std::string& line : lines(readFile(file))) {
    Json arguments = Json::array();
    size_t position = line.find('\t');
    while (position != std::string::npos) {
      const size_t next = line.find('\t', position + 1);
      // With no further tab the field runs to the end of the line; otherwise its length is the gap
      // between the two tabs, so two tabs side by side give an empty argument.
      arguments.push_back(line.substr(position + 1, next == std::string::npos ? std::string::npos : next - position - 1));
      position = next;
    }
    runs.push_back(arguments);
  }
  return runs;
}

Json agentStackDocument(bool up, bool model, const std::string& toolAuth, const std::vector<std::string>& receipts) {
  return {{"gateway", {{"service_up", up}, {"model_configured", model}, {"url", "http://127.0.0.1:8642"}}},
          {"mcpServers", up ? std::vector<std::string>{"memory", "skills"} : std::vector<std::string>{}},
          {"composio", {{"status", toolAuth}, {"keyStorage", "keychain"}}},
          {"receipts", receipts}};
}

const Json TOPOLOGY_DOCUMENT = Json::parse(R"({
  "nodes": {
    "pellam": {"status": "green", "detail": "answers"},
    "stray_tool": {"status": "red", "detail": "not one of ours"},
    "telegram": {"status": "yellow"},
    "ollama": {"status": "red", "detail": "not installed"}
  },
  "summary": {"green": 1, "yellow": 1}
})");

const Json KEY_STATUS_DOCUMENT = Json::parse(R"({
  "stack_functional": false,
  "vault_name": "Tessel Keys",
  "tiers": [
    {"id": "required", "label": "Required", "satisfy": "any_one", "satisfied": false, "keys": [
      {"key": "OPENROUTER_API_KEY", "what": "one key, many models", "present": false,
       "get": "https://openrouter.example/keys", "steps": ["Sign in at https://openrouter.example/login."]}]},
    {"id": "optional", "label": "Optional integrations", "satisfy": "all", "keys": [
      {"key": "TAVILY_API_KEY", "what": "web search", "present": false, "get": "https://tavily.example/"}]}
  ]
})");

void DrivenPage::SetUp() {
  // As the installer's start-up does.
  ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  // start() returns an empty string on success and the reason otherwise.
  const std::string failure = display_.start();
  ASSERT_TRUE(failure.empty()) << "cannot start a virtual display for the window test: " << failure;
  // One directory a process, so that the same test run several times at once keeps its files to
  // itself; it stays only where the test failed, with the screenshots.
  outputs_ = std::filesystem::path(INSTALLER_TEST_OUTPUT_DIR) /
             (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
              std::to_string(getpid()));
  // Clears anything left under the same test name and pid before the directory is made again.
  std::filesystem::remove_all(outputs_);
  std::filesystem::create_directories(outputs_);
  home_ = tree_.directory("home");
  std::filesystem::create_directories(home_ / ".qvor-core");
  directories_ = userDirectories(tree_.root(), home_);
  stub_ = tree_.directory("stub");
  installLinkRecorder();

  // The overwriting setenv calls replace whatever the test process inherited. DISPLAY names the
  // private display, and WAYLAND_DISPLAY is removed so that GTK opens the X display that xdotool
  // drives.
  for (const auto& [name, value] : webViewTestEnvironment()) setenv(name.c_str(), value.c_str(), 1);
  setenv("DISPLAY", display_.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("COMPLETE_STUB_DIR", stub_.c_str(), 1);
  const std::string directoriesFailure = useUserDirectories(directories_);
  ASSERT_TRUE(directoriesFailure.empty()) << directoriesFailure;
  const std::string homeFailure = databaseHome_.use(home_, tree_.directory("database"));
  ASSERT_TRUE(homeFailure.empty()) << homeFailure;
}

void DrivenPage::TearDown() {
  // On failure the outputs stay, with any screenshots taken.
  if (!HasFailure()) {
    std::error_code ignored;
    std::filesystem::remove_all(outputs_, ignored);
  }
}

void DrivenPage::write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // Truncates, so a second write replaces the file rather than adding to it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void DrivenPage::writeJson(const std::filesystem::path& file, const Json& document) { write(file, document.dump()); }

// The document is written under a hidden ".<name>.new" in the same directory and then renamed over
// the name, so a reader sees either the old file whole or the new one.
void DrivenPage::replaceDocument(const std::string& name, const Json& document) const {
  const std::filesystem::path directory = home_ / ".qvor-core";
  writeJson(directory / ("." + name + ".new"), document);
  std::filesystem::rename(directory / ("." + name + ".new"), directory / name);
}

// The system's default handlers for https and for the settings scheme, as GIO finds them: a desktop
// entry in the user's data directory, named in the user's mimeapps.list, whose program records the
// link it was given.
void DrivenPage::installLinkRecorder() {
  const std::filesystem::path recorder = tree_.path("link-recorder.sh");
  // The script appends its first argument as one line to opened.txt, which "probe_opened" reads
  // back line by line.
  write(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + opened().string() + "'\n");
  // owner_all sets the execute bit that GIO needs to run the Exec line.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  const std::filesystem::path data = directories_.at("XDG_DATA_HOME");
  const std::filesystem::path config = directories_.at("XDG_CONFIG_HOME");
  // %u hands the link to the recorder as its first argument.
  write(data / "applications/link-recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Link recorder\nNoDisplay=true\nExec=" + recorder.string() +
            " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/x-apple.systempreferences;\n");
  write(config / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=link-recorder.desktop\n"
        "x-scheme-handler/x-apple.systempreferences=link-recorder.desktop\n");
}

HostCommandOutcome DrivenPage::reply(const Json& value) { return HostCommandOutcome{true, true, value.dump(), {}}; }

bool DrivenPage::xdotool(const std::vector<std::string>& arguments) {
  gchar* program = g_find_program_in_path("xdotool");
  // If xdotool is not on the PATH, the bare name is tried, and a failed spawn leaves pid at zero
  // or below, which counts as a failure below.
  std::vector<std::string> argv{program != nullptr ? program : "xdotool"};
  g_free(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const Child child = spawnChild(argv, {}, {}, outputs_);
  // A child that outlasts GENEROUS_WAIT is stopped. Any failure sets xdotoolFailed_, so runPage
  // fails even if the driver never looks at the reply.
  const std::optional<int> status = child.pid > 0 ? waitForChild(child.pid, GENEROUS_WAIT) : std::nullopt;
  if (child.pid > 0 && !status) stopChild(child.pid);
  const bool ran = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!ran) xdotoolFailed_ = true;
  return ran;
}

HostCommandOutcome DrivenPage::answer(std::string_view command, const HostCommandArguments& arguments,
                                      const TestCommands& commands) {
  // Parsed without exceptions: text that is not JSON yields a discarded value instead of throwing.
  const Json args = Json::parse(arguments.jsonText, nullptr, false);
  // The test's commands are asked first, so a test can answer a shared command in its own way.
  if (std::optional<HostCommandOutcome> own = commands(command, args)) return *own;
  if (command == "probe_calls") return reply(runs());
  if (command == "probe_key") {
    // xdotool sends the key to the window that has the input focus: the installer's, which took
    // it as it opened, with no window manager on the display to give it elsewhere.
    if (!xdotool({"key", args["key"].get<std::string>()})) {
      return HostCommandOutcome{true, false, {}, "xdotool failed (tools/install-deps.sh installs it)"};
    }
    return reply(nullptr);
  }
  if (command == "probe_opened") return reply(lines(readFile(opened())));
  if (command == "probe_hold") {
    write(stub_ / "hold", std::string());
    return reply(nullptr);
  }
  if (command == "probe_held") return reply(std::filesystem::exists(stub_ / "waiting"));
  if (command == "probe_write") {
    replaceDocument(args["name"].get<std::string>(), args["document"]);
    return reply(nullptr);
  }
  if (command == "probe_release") {
    write(stub_ / "release", std::string());
    return reply(nullptr);
  }
  if (command == "probe_snapshot") {
    if (const std::optional<Screenshot> shot = captureScreen(display_.name())) {
      shot->writePpm(outputs_ / (args["name"].get<std::string>() + ".ppm"));
    }
    return reply(nullptr);
  }
  if (command == "probe_report") {
    // gtk_main_quit ends the main loop, and so buildAndRun in runPage, after this reply is
    // returned.
    report_ = args;
    gtk_main_quit();
    return reply(nullptr);
  }
  // Every other command reaches the installer's real handler, as it would in the app.
  return handleHostCommand(command, arguments);
}

void DrivenPage::runPage(PageAssets assets, std::chrono::seconds limit, TestCommands commands) {
  // A one-shot timer: it sets timedOut_ and quits the main loop, and returning G_SOURCE_REMOVE
  // stops it from firing again.
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timedOut_);
  auto builder = shell::Builder::withDefaults();
  builder.registerService(shell::createShellCommandService());
  builder.registerService(shell::createFileService());
  builder.setCommandHandler([this, commands = std::move(commands)](std::string_view command,
                                                                   const HostCommandArguments& arguments) {
    return answer(command, arguments, commands);
  });
  const shell::RunOutcome outcome = std::move(builder).buildAndRun(buildApplicationContext(std::move(assets)));
  // The timer is removed only if it has not fired, since a fired source is already gone.
  if (!timedOut_) g_source_remove(timer);
  ASSERT_TRUE(outcome.built) << outcome.error;
  // The checks run in order: first the build, then xdotool, then the time limit, then the report,
  // so the first cause reported is the earliest.
  ASSERT_FALSE(xdotoolFailed_) << "xdotool could not work the virtual display (tools/install-deps.sh installs it)";
  ASSERT_FALSE(timedOut_) << "the driver did not report within " << limit.count() << " seconds; runs so far: "
                          << runs().dump();
  ASSERT_TRUE(report_.is_object()) << report_.dump();
  // The driver's report carries "failed" only when a step failed, along with the "trail" of steps
  // taken; the runs recorded so far are added to help place it.
  ASSERT_FALSE(report_.contains("failed")) << report_["failed"].get<std::string>()
                                           << "\nsteps: " << report_.value("trail", Json::array()).dump(2)
                                           << "\nruns: " << runs().dump();
}

}  // namespace installer::testing
