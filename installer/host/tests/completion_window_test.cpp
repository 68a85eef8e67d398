// The completion screen in the real window: the installer's own page, with a driver script beside
// it that presses its buttons with real pointer clicks, runs against a stand-in worker that records
// each run's arguments and writes the documents of a completed install. Links go to the system's
// default handler, which the test points at a recording handler for https.
#include "installer/host/tests/driven_page.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace installer {
PageAssets completeProbePageAssets();
}

namespace installer::testing {
namespace {

using namespace std::chrono_literals;

const std::string SITE = "https://" INSTALLER_SITE_HOST;
const std::string RECEIPT =
    SITE + "/onboarding?path=restore&restore=owner-restore&bootstrap=complete&done=1&step=3";
const std::string SETUP_PROMPT = SITE + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md";
const std::string AUDIT_PROMPT = SITE + "/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md";
// One character more than an allowed receipt: the allow-list refuses it.
const std::string REFUSED_RECEIPT = RECEIPT + "/";

Json stateDocument(const std::string& status, const std::vector<std::string>& proofFiles,
                   const std::string& browserUrl) {
  Json state{{"schemaVersion", 2}, {"status", status}, {"proofFiles", proofFiles}};
  if (status == "blocked") state.update({{"headline", "Sign in to 1Password"}, {"message", "One step left."}});
  if (!browserUrl.empty()) state["browserUrl"] = browserUrl;
  return state;
}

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

std::vector<std::string> buttonTexts(const Json& states) {
  std::vector<std::string> texts;
  for (const auto& state : states) texts.push_back(state["text"]);
  return texts;
}

// The texts of the buttons whose state has `member` true.
std::vector<std::string> buttonsThatAre(const char* member, const Json& states) {
  std::vector<std::string> texts;
  for (const auto& state : states) {
    if (state[member] == true) texts.push_back(state["text"]);
  }
  return texts;
}

std::vector<std::string> disabledButtons(const Json& states) { return buttonsThatAre("disabled", states); }
std::vector<std::string> busyButtons(const Json& states) { return buttonsThatAre("busy", states); }

bool contains(const Json& text, const std::string& part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

class CompletionWindow : public DrivenPage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivenPage::SetUp());
    writeJson(home_ / ".qvor-core/state.json", stateDocument("complete", {"/proofs/first.txt", "/proofs/second.txt"}, RECEIPT));
    // What the stand-in worker writes at the end of its n-th run.
    writeJson(stub_ / "runs/1/pellam-state.json", agentStackDocument(false, false, "missing", {}));
    writeJson(stub_ / "runs/2/pellam-state.json", agentStackDocument(true, false, "missing", {}));
    writeJson(stub_ / "runs/3/pellam-state.json", agentStackDocument(true, true, "Configured", {}));
    writeJson(stub_ / "runs/4/pellam-state.json",
              agentStackDocument(true, true, "configured", {"/receipts/first.json", "/receipts/latest.json"}));
    writeJson(stub_ / "runs/8/topology-status.json", TOPOLOGY_DOCUMENT);
    write(stub_ / "keys-report.json", KEY_STATUS_DOCUMENT.dump(2));
  }

  // The page's requests that only this test answers.
  std::optional<HostCommandOutcome> answer(std::string_view command, const Json& args) {
    if (command == "probe_click") {
      const std::optional<std::pair<int, int>> origin = pageOrigin();
      if (!origin) return HostCommandOutcome{true, false, {}, "the window has no web view"};
      if (!xdotool({"mousemove", std::to_string(origin->first + args["x"].get<int>()),
                    std::to_string(origin->second + args["y"].get<int>()), "click", "1"})) {
        return HostCommandOutcome{true, false, {}, "xdotool failed (tools/install-deps.sh installs it)"};
      }
      return reply(nullptr);
    }
    if (command == "probe_state") {
      const std::string proofFile = args["proofFile"];
      const std::string browserUrl = args.contains("browserUrl") ? REFUSED_RECEIPT : RECEIPT;
      replaceDocument("state.json", stateDocument(args["status"],
                                                  proofFile.empty() ? std::vector<std::string>{} : std::vector{proofFile},
                                                  browserUrl));
      return reply(nullptr);
    }
    return std::nullopt;
  }
};

TEST_F(CompletionWindow, PanelsStartTheirRunsFollowTheDocumentsAndOpenOnlyAllowedLinks) {
  ASSERT_NO_FATAL_FAILURE(runPage(completeProbePageAssets(), 400s, [this](std::string_view command, const Json& args) {
    return answer(command, args);
  }));
  const Json& r = report_;

  // Without the panels' documents: the short forms, every button enabled.
  EXPECT_EQ(buttonTexts(r["first"]["buttons"]),
            (std::vector<std::string>{"Open visual receipt (optional)", "Open Claude Code setup prompt",
                                      "Open Pellam post-install audit prompt", "Install Pellam stack",
                                      "Check key status", "Check my stack"}));
  EXPECT_TRUE(disabledButtons(r["first"]["buttons"]).empty()) << r["first"].dump(2);
  EXPECT_TRUE(contains(r["first"]["agent"], "Not installed yet.")) << r["first"]["agent"];

  // While the agent-stack run is held open, its button stays enabled, marked busy, and every other
  // worker button is disabled and shows its busy text; the link buttons are not; a press on a
  // disabled one starts nothing.
  EXPECT_EQ(buttonTexts(r["whileInstalling"]),
            (std::vector<std::string>{"Open visual receipt (optional)", "Open Claude Code setup prompt",
                                      "Open Pellam post-install audit prompt", "Install Pellam stack", "Checking…",
                                      "Checking…"}));
  EXPECT_EQ(disabledButtons(r["whileInstalling"]), (std::vector<std::string>{"Checking…", "Checking…"}));
  EXPECT_EQ(busyButtons(r["whileInstalling"]), std::vector<std::string>{"Install Pellam stack"});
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

  // A key-status run disables the other worker buttons of every panel as well.
  EXPECT_EQ(disabledButtons(r["whileCheckingKeys"]),
            (std::vector<std::string>{"Update in place — no uninstall", "Checking…"}))
      << r["whileCheckingKeys"].dump(2);
  EXPECT_EQ(busyButtons(r["whileCheckingKeys"]), std::vector<std::string>{"Checking…"})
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
  // The focus that a run hands back to its button shows no ring to a user of the pointer.
  EXPECT_EQ(r["focusRings"], Json::array()) << r["focusRings"].dump(2);

  // The receipt and both templates reached the https handler; the refused receipt did not.
  std::vector<std::string> links = r["opened"];
  std::sort(links.begin(), links.end());
  std::vector<std::string> expected{RECEIPT, SETUP_PROMPT, AUDIT_PROMPT};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(links, expected);
}

}  // namespace
}  // namespace installer::testing
