// The completion screen in the real window: the installer's own page, with a driver script beside
// it that presses its buttons with real pointer clicks, runs against a stand-in worker that records
// each run's arguments and writes the documents of a completed install. Links go to the system's
// default handler, which the test points at a recording handler for https.
#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"
#include "installer/host/tests/user_directories.h"
#include "shell_fixtures/x_display.h"

#include "installer/host/app_config.h"
#include "installer/host/liveness.h"
#include "installer/host/page_assets.h"
#include "installer/host/shell.h"
#include "installer/host/shell_services.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace installer {
PageAssets completeProbePageAssets();
}

namespace installer::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string SITE = "https://" INSTALLER_SITE_HOST;
const std::string RECEIPT =
    SITE + "/onboarding?path=restore&restore=owner-restore&bootstrap=complete&done=1&step=3";
const std::string SETUP_PROMPT = SITE + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md";
const std::string AUDIT_PROMPT = SITE + "/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md";
// One character more than an allowed receipt: the allow-list refuses it.
const std::string REFUSED_RECEIPT = RECEIPT + "/";

std::filesystem::path outputDirectory(const std::string& name) {
  const std::filesystem::path directory = std::filesystem::path(INSTALLER_TEST_OUTPUT_DIR) / name;
  std::filesystem::create_directories(directory);
  return directory;
}

Json stateDocument(const std::string& status, const std::vector<std::string>& proofFiles,
                   const std::string& browserUrl) {
  Json state{{"schemaVersion", 2}, {"status", status}, {"proofFiles", proofFiles}};
  if (status == "blocked") state.update({{"headline", "Sign in to 1Password"}, {"message", "One step left."}});
  if (!browserUrl.empty()) state["browserUrl"] = browserUrl;
  return state;
}

Json agentStack(bool up, bool model, const std::string& toolAuth, const std::vector<std::string>& receipts) {
  return {{"gateway", {{"service_up", up}, {"model_configured", model}, {"url", "http://127.0.0.1:8642"}}},
          {"mcpServers", up ? std::vector<std::string>{"memory", "skills"} : std::vector<std::string>{}},
          {"composio", {{"status", toolAuth}, {"keyStorage", "keychain"}}},
          {"receipts", receipts}};
}

const Json TOPOLOGY = Json::parse(R"({
  "nodes": {
    "pellam": {"status": "green", "detail": "answers"},
    "stray_tool": {"status": "red", "detail": "not one of ours"},
    "telegram": {"status": "yellow"},
    "ollama": {"status": "red", "detail": "not installed"}
  },
  "summary": {"green": 1, "yellow": 1}
})");

const Json KEY_REPORT = Json::parse(R"({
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

GtkWidget* findWebView(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = findWebView(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

// Where the page's top left corner is on the screen: the window's origin and, below the menu bar,
// the web view's place in it.
std::optional<std::pair<int, int>> pageOrigin() {
  GList* windows = gtk_window_list_toplevels();
  std::optional<std::pair<int, int>> origin;
  for (GList* entry = windows; entry != nullptr && !origin; entry = entry->next) {
    GtkWidget* window = GTK_WIDGET(entry->data);
    GtkWidget* view = findWebView(window);
    GdkWindow* surface = gtk_widget_get_window(window);
    int viewX = 0;
    int viewY = 0;
    int windowX = 0;
    int windowY = 0;
    if (view == nullptr || surface == nullptr || !gtk_widget_translate_coordinates(view, window, 0, 0, &viewX, &viewY)) {
      continue;
    }
    gdk_window_get_origin(surface, &windowX, &windowY);
    origin = std::pair{windowX + viewX, windowY + viewY};
  }
  g_list_free(windows);
  return origin;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The stand-in worker's record: one line a run, "run" and a tab before each argument.
Json recordedRuns(const std::filesystem::path& file) {
  Json runs = Json::array();
  for (const std::string& line : lines(readFile(file))) {
    Json arguments = Json::array();
    size_t position = line.find('\t');
    while (position != std::string::npos) {
      const size_t next = line.find('\t', position + 1);
      arguments.push_back(line.substr(position + 1, next == std::string::npos ? std::string::npos : next - position - 1));
      position = next;
    }
    runs.push_back(arguments);
  }
  return runs;
}

std::vector<std::string> buttonTexts(const Json& states) {
  std::vector<std::string> texts;
  for (const auto& state : states) texts.push_back(state["text"]);
  return texts;
}

std::vector<std::string> disabledButtons(const Json& states) {
  std::vector<std::string> texts;
  for (const auto& state : states) {
    if (state["disabled"] == true) texts.push_back(state["text"]);
  }
  return texts;
}

bool contains(const Json& text, const std::string& part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

class CompletionWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the installer's start-up does.
    ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
    const std::string failure = display_.start();
    ASSERT_TRUE(failure.empty()) << "cannot start a virtual display for the window test: " << failure;
    outputs_ = outputDirectory("CompletionWindow");
    home_ = tree_.directory("home");
    directories_ = userDirectories(tree_.root(), home_);
    stub_ = tree_.directory("stub");
    writeJson(home_ / ".qvor-core/state.json", stateDocument("complete", {"/proofs/first.txt", "/proofs/second.txt"}, RECEIPT));
    // What the stand-in worker writes at the end of its n-th run.
    writeJson(stub_ / "runs/1/pellam-state.json", agentStack(false, false, "missing", {}));
    writeJson(stub_ / "runs/2/pellam-state.json", agentStack(true, false, "missing", {}));
    writeJson(stub_ / "runs/3/pellam-state.json", agentStack(true, true, "Configured", {}));
    writeJson(stub_ / "runs/4/pellam-state.json",
          agentStack(true, true, "configured", {"/receipts/first.json", "/receipts/latest.json"}));
    writeJson(stub_ / "runs/8/topology-status.json", TOPOLOGY);
    write(stub_ / "keys-report.json", KEY_REPORT.dump(2));
    installLinkRecorder();

    for (const auto& [name, value] : webViewTestEnvironment()) setenv(name.c_str(), value.c_str(), 1);
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("COMPLETE_STUB_DIR", stub_.c_str(), 1);
    const std::string directoriesFailure = useUserDirectories(directories_);
    ASSERT_TRUE(directoriesFailure.empty()) << directoriesFailure;
    const std::string homeFailure = databaseHome_.use(home_, tree_.directory("database"));
    ASSERT_TRUE(homeFailure.empty()) << homeFailure;
  }

  static void writeJson(const std::filesystem::path& file, const Json& document) { write(file, document.dump()); }
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  // The system's default https handler, as GIO finds it: a desktop entry in the user's data
  // directory, named in the user's mimeapps.list, whose program records the link it was given.
  void installLinkRecorder() {
    const std::filesystem::path recorder = tree_.path("link-recorder.sh");
    write(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + opened().string() + "'\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    const std::filesystem::path data = directories_.at("XDG_DATA_HOME");
    const std::filesystem::path config = directories_.at("XDG_CONFIG_HOME");
    write(data / "applications/link-recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Link recorder\nNoDisplay=true\nExec=" + recorder.string() +
              " %u\nMimeType=x-scheme-handler/https;\n");
    write(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=link-recorder.desktop\n");
  }

  [[nodiscard]] std::filesystem::path opened() const { return tree_.root() / "opened.txt"; }

  // The page's requests to the test, by name; an empty optional hands the request on.
  HostCommandOutcome answer(std::string_view command, const HostCommandArguments& arguments) {
    const Json args = Json::parse(arguments.jsonText, nullptr, false);
    const auto reply = [](const Json& value) { return HostCommandOutcome{true, true, value.dump(), {}}; };
    if (command == "probe_click") {
      const std::optional<std::pair<int, int>> origin = pageOrigin();
      if (!origin) return HostCommandOutcome{true, false, {}, "the window has no web view"};
      gchar* program = g_find_program_in_path("xdotool");
      const std::string xdotoolPath = program != nullptr ? program : "xdotool";
      g_free(program);
      const Child xdotool = spawnChild({xdotoolPath, "mousemove", std::to_string(origin->first + args["x"].get<int>()),
                                        std::to_string(origin->second + args["y"].get<int>()), "click", "1"},
                                       {}, {}, outputs_);
      const std::optional<int> status = xdotool.pid > 0 ? waitForChild(xdotool.pid, GENEROUS_WAIT) : std::nullopt;
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        clickFailed_ = true;
        return HostCommandOutcome{true, false, {}, "xdotool failed (tools/install-deps.sh installs it)"};
      }
      return reply(nullptr);
    }
    if (command == "probe_calls") return reply(recordedRuns(stub_ / "calls.txt"));
    if (command == "probe_opened") return reply(lines(readFile(opened())));
    if (command == "probe_hold") {
      write(stub_ / "hold", std::string());
      return reply(nullptr);
    }
    if (command == "probe_release") {
      write(stub_ / "release", std::string());
      return reply(nullptr);
    }
    if (command == "probe_state") {
      const std::string proofFile = args["proofFile"];
      const std::string browserUrl = args.contains("browserUrl") ? REFUSED_RECEIPT : RECEIPT;
      writeJson(home_ / ".qvor-core/state.json",
            stateDocument(args["status"], proofFile.empty() ? std::vector<std::string>{} : std::vector{proofFile},
                          browserUrl));
      return reply(nullptr);
    }
    if (command == "probe_snapshot") {
      if (const std::optional<Screenshot> shot = captureScreen(display_.name())) {
        shot->writePpm(outputs_ / (args["name"].get<std::string>() + ".ppm"));
      }
      return reply(nullptr);
    }
    if (command == "probe_report") {
      report_ = args;
      gtk_main_quit();
      return reply(nullptr);
    }
    return handleHostCommand(command, arguments);
  }

  VirtualDisplay display_;
  TempTree tree_;
  HomeInUserDatabase databaseHome_;  // after the tree, so it is undone first
  std::filesystem::path outputs_;
  std::filesystem::path home_;
  std::map<std::string, std::string> directories_;
  std::filesystem::path stub_;
  Json report_;
  bool clickFailed_ = false;
};

TEST_F(CompletionWindow, PanelsStartTheirRunsFollowTheDocumentsAndOpenOnlyAllowedLinks) {
  bool timedOut = false;
  g_timeout_add_seconds(
      400, [](gpointer flag) { *static_cast<bool*>(flag) = true; gtk_main_quit(); return G_SOURCE_REMOVE; },
      &timedOut);
  auto builder = shell::Builder::withDefaults();
  builder.registerService(shell::createShellCommandService());
  builder.registerService(shell::createFileService());
  builder.setCommandHandler(
      [this](std::string_view command, const HostCommandArguments& arguments) { return answer(command, arguments); });
  const shell::RunOutcome outcome =
      std::move(builder).buildAndRun(buildApplicationContext(completeProbePageAssets()));
  ASSERT_TRUE(outcome.built) << outcome.error;
  ASSERT_FALSE(clickFailed_) << "xdotool could not click on the virtual display";
  ASSERT_FALSE(timedOut) << "the driver did not report within 400 seconds; runs so far: "
                         << recordedRuns(stub_ / "calls.txt").dump();
  ASSERT_TRUE(report_.is_object()) << report_.dump();
  ASSERT_FALSE(report_.contains("failed")) << report_["failed"].get<std::string>()
                                           << "\nruns: " << recordedRuns(stub_ / "calls.txt").dump();
  const Json& r = report_;

  // Without the panels' documents: the short forms, every button enabled.
  EXPECT_EQ(buttonTexts(r["first"]["buttons"]),
            (std::vector<std::string>{"Open visual receipt (optional)", "Open Claude Code setup prompt",
                                      "Open Pellam post-install audit prompt", "Install Pellam stack",
                                      "Check key status", "Check my stack"}));
  EXPECT_TRUE(disabledButtons(r["first"]["buttons"]).empty()) << r["first"].dump(2);
  EXPECT_TRUE(contains(r["first"]["agent"], "Not installed yet.")) << r["first"]["agent"];

  // While the agent-stack run is held open, every worker button is disabled and shows its busy
  // text; the link buttons are not; a press on a disabled one starts nothing.
  EXPECT_EQ(buttonTexts(r["whileInstalling"]),
            (std::vector<std::string>{"Open visual receipt (optional)", "Open Claude Code setup prompt",
                                      "Open Pellam post-install audit prompt", "Install Pellam stack", "Checking…",
                                      "Checking…"}));
  EXPECT_EQ(disabledButtons(r["whileInstalling"]),
            (std::vector<std::string>{"Install Pellam stack", "Checking…", "Checking…"}));
  EXPECT_EQ(r["runsWhileInstalling"], 1);

  // The agent-stack panel follows the document each run leaves.
  EXPECT_TRUE(contains(r["gatewayDown"], "Gateway (http://127.0.0.1:8642): NOT RUNNING")) << r["gatewayDown"];
  EXPECT_TRUE(contains(r["gatewayDown"], "MCP servers: none")) << r["gatewayDown"];
  EXPECT_FALSE(contains(r["gatewayDown"], "Updating an older install?")) << r["gatewayDown"];
  EXPECT_TRUE(contains(r["noModel"], "Gateway (http://127.0.0.1:8642): running — no model configured"))
      << r["noModel"];
  EXPECT_TRUE(contains(r["noModel"], "Updating an older install?")) << r["noModel"];
  EXPECT_TRUE(contains(r["healthy"], "Tool auth (Composio): Configured (keychain)")) << r["healthy"];
  EXPECT_TRUE(contains(r["healthy"], "Connect cloud tools (OAuth via Composio).")) << r["healthy"];
  EXPECT_TRUE(contains(r["ready"], "Pellam stack ready — gateway, model, and tool auth all green.")) << r["ready"];
  EXPECT_TRUE(contains(r["ready"], "Latest receipt: /receipts/latest.json")) << r["ready"];
  EXPECT_FALSE(contains(r["ready"], "/receipts/first.json")) << r["ready"];

  // A key-status run disables the worker buttons of every panel as well.
  EXPECT_EQ(disabledButtons(r["whileCheckingKeys"]),
            (std::vector<std::string>{"Update in place — no uninstall", "Checking…", "Checking…"}))
      << r["whileCheckingKeys"].dump(2);
  EXPECT_TRUE(contains(r["keys"], "API keys — action needed")) << r["keys"];
  EXPECT_TRUE(contains(r["keys"], "Create a vault named exactly Tessel Keys (skip if it exists).")) << r["keys"];
  EXPECT_FALSE(contains(r["keys"], "TAVILY_API_KEY")) << r["keys"];
  EXPECT_TRUE(contains(r["keysWithOptional"], "TAVILY_API_KEY")) << r["keysWithOptional"];
  EXPECT_EQ(r["switchAfterPolls"], "on");
  // Drawn anew after another screen, the switch is off again; the report stays.
  EXPECT_EQ(r["switchAfterReturn"], "off");
  EXPECT_TRUE(contains(r["keysAfterReturn"], "OPENROUTER_API_KEY")) << r["keysAfterReturn"];
  EXPECT_FALSE(contains(r["keysAfterReturn"], "TAVILY_API_KEY")) << r["keysAfterReturn"];

  // The integrations: counts as written, rows by status, the unknown tool left out.
  const std::string integrations = r["integrations"].is_string() ? r["integrations"].get<std::string>() : "";
  EXPECT_NE(integrations.find("Tool integrations (1 ready · 1 optional / pending)"), std::string::npos)
      << integrations;
  const size_t ollama = integrations.find("Ollama (:11434, embeddings)");
  const size_t telegram = integrations.find("Telegram surface");
  const size_t pellam = integrations.find("Pellam agent (gateway :8642)");
  EXPECT_TRUE(ollama < telegram && telegram < pellam && pellam != std::string::npos) << integrations;
  EXPECT_NE(integrations.find("[\npellam setup\n]"), std::string::npos) << integrations;
  EXPECT_EQ(integrations.find("not one of ours"), std::string::npos) << integrations;

  // Each button's run, with its arguments exactly.
  EXPECT_EQ(r["runs"], Json::parse(R"([
    ["--pellam-stack"], ["--pellam-stack"], ["--pellam-stack"], ["--composio"], ["--pellam-stack", "--update"],
    ["--keys-status"], ["--restore-keys"], ["--verify-stack"], ["--companions"], ["--companions", "ollama"],
    ["--connect-stack"], ["--restore-keys"], ["--verify-stack"]
  ])")) << r["runs"].dump();

  // The receipt and both templates reached the https handler; the refused receipt did not.
  std::vector<std::string> links = r["opened"];
  std::sort(links.begin(), links.end());
  std::vector<std::string> expected{RECEIPT, SETUP_PROMPT, AUDIT_PROMPT};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(links, expected);
}

}  // namespace
}  // namespace installer::testing
