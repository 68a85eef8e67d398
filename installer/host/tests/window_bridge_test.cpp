// The bridge as the page sees it: a probe page in the real window drives the shell's services with
// the page's own bridge client, and reports what it saw through a command of the test's handler.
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
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>

namespace installer {
PageAssets probePageAssets();
}

namespace installer::testing {
namespace {

constexpr const char* STATE_DOCUMENT = "{\"schemaVersion\":2,\"status\":\"running\"}";
constexpr const char* ALLOWED_LINK =
    "https://" INSTALLER_SITE_HOST "/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md";

TEST(WindowBridge, PageRequestsPassTheCapabilityAndAStartedWorkerStreamsItsLines) {
  // As the installer's start-up does, so that the worker's own disposition shows what it was given.
  ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  VirtualDisplay display;
  const std::string failure = display.start();
  ASSERT_TRUE(failure.empty()) << "cannot start a virtual display for the window test: " << failure;
  TempTree tree;
  const std::filesystem::path home = tree.directory("home");
  tree.file("home/.qvor-core/state.json", STATE_DOCUMENT);
  for (const auto& [name, value] : webViewTestEnvironment()) setenv(name.c_str(), value.c_str(), 1);
  setenv("DISPLAY", display.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  const std::string directoriesFailure = useUserDirectories(userDirectories(tree.root(), home));
  ASSERT_TRUE(directoriesFailure.empty()) << directoriesFailure;
  HomeInUserDatabase databaseHome;
  const std::string homeFailure = databaseHome.use(home, tree.directory("database"));
  ASSERT_TRUE(homeFailure.empty()) << homeFailure;

  std::optional<nlohmann::json> report;
  bool timedOut = false;
  g_timeout_add_seconds(
      240, [](gpointer flag) { *static_cast<bool*>(flag) = true; gtk_main_quit(); return G_SOURCE_REMOVE; },
      &timedOut);

  auto builder = shell::Builder::withDefaults();
  std::vector<std::string> opened;
  builder.registerService(shell::createShellCommandService([&opened](const std::string& link) {
    opened.push_back(link);
    return std::optional<std::string>();
  }));
  builder.registerService(shell::createFileService());
  builder.setCommandHandler([&report, &opened](std::string_view command, const HostCommandArguments& arguments) {
    if (command == "probe_mode") return HostCommandOutcome{true, true, "\"bridge\"", {}};
    if (command == "probe_opened") return HostCommandOutcome{true, true, std::to_string(opened.size()), {}};
    if (command == "probe_links") {
      const nlohmann::json links{{"allowed", ALLOWED_LINK}, {"refused", std::string(ALLOWED_LINK) + "/"}};
      return HostCommandOutcome{true, true, links.dump(), {}};
    }
    if (command == "probe_report") {
      report = nlohmann::json::parse(arguments.jsonText, nullptr, false);
      gtk_main_quit();
      return HostCommandOutcome{true, true, "null", {}};
    }
    return handleHostCommand(command, arguments);
  });
  const shell::RunOutcome outcome = std::move(builder).buildAndRun(buildApplicationContext(probePageAssets()));
  ASSERT_TRUE(outcome.built) << outcome.error;
  ASSERT_FALSE(timedOut) << "the probe page did not report within 240 seconds";
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->is_object()) << report->dump();
  ASSERT_FALSE(report->contains("failed")) << report->dump(2);
  const nlohmann::json& r = *report;

  // The page is local and a secure context, and stayed where it was while its links were clicked.
  EXPECT_EQ(r["location"], "tessel://localhost/index.html");
  // The content security policy holds: the nonce admits the document's style element, eval and style
  // attribute text are refused, styles set through the DOM's style properties apply.
  EXPECT_EQ(r["bodyBackground"], "rgb(13, 27, 30)");
  EXPECT_EQ(r["evalRan"], false);
  EXPECT_EQ(r["styleAttributeApplied"], false);
  EXPECT_EQ(r["domStylePropertyApplied"], true);
  // Only the allowed new-window link reached the system's opener.
  EXPECT_EQ(opened, std::vector<std::string>{ALLOWED_LINK});
  EXPECT_EQ(r["secureContext"], true);
  // The style sheet wraps a long log line in the welcome screen's excerpt and in the log pane, and
  // draws an enabled button without a class in a legible contrast and unlike a disabled one.
  EXPECT_EQ(r["logOverflow"], (nlohmann::json{{"log", 0}, {"log-pane", 0}}));
  EXPECT_GE(r["buttons"]["enabled"]["contrast"].get<double>(), 4.5) << r["buttons"].dump();
  EXPECT_EQ(r["buttons"]["enabled"]["opacity"], 1) << r["buttons"].dump();
  EXPECT_LT(r["buttons"]["disabled"]["opacity"].get<double>(), 1) << r["buttons"].dump();

  // "bootstrap" ran the stub worker beside the executable with exactly the given arguments; its
  // lines came back on the channel, the termination last.
  const nlohmann::json& worker = r["worker"];
  ASSERT_EQ(worker["start"]["ok"], true) << worker.dump(2);
  EXPECT_GT(worker["start"]["pid"].get<int>(), 0);
  std::vector<std::string> stdoutLines;
  std::vector<std::string> stderrLines;
  for (const auto& event : worker["events"]) {
    if (event["event"] == "Stdout") stdoutLines.push_back(event["payload"]);
    if (event["event"] == "Stderr") stderrLines.push_back(event["payload"]);
  }
  EXPECT_EQ(stdoutLines, (std::vector<std::string>{"arg:--profile\n", "arg:tessel-core\n", "arg:two words\n",
                                                   "arg:\n", "arg:*\n", "arg:$HOME\n", "count:6\n",
                                                   "last line"}));
  // The environment the page gave, the one the host builds from the home directory, is laid over
  // the installer's, and the worker does not inherit the installer's ignored SIGPIPE. A user of the
  // page's own choosing starts nothing.
  ASSERT_EQ(stderrLines.size(), 3u) << worker.dump(2);
  EXPECT_EQ(stderrLines[0], "user:" + home.filename().string() + "\n");
  EXPECT_EQ(r["chosenUser"], (nlohmann::json{{"ok", false},
                                             {"error", "program not allowed on the configured shell scope: bootstrap"}}));
  ASSERT_EQ(stderrLines[1].rfind("sigign:", 0), 0u) << stderrLines[1];
  const unsigned long long ignored = std::stoull(stderrLines[1].substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << stderrLines[1];
  EXPECT_EQ(stderrLines[2], "to stderr\n");
  ASSERT_FALSE(worker["events"].empty());
  EXPECT_EQ(worker["events"].back(),
            (nlohmann::json{{"event", "Terminated"}, {"payload", {{"code", 3}, {"signal", nullptr}}}}));

  // Refusals with their fixed texts.
  EXPECT_EQ(r["kill"], (nlohmann::json{{"ok", false}, {"error", "Command shell|kill not allowed by ACL"}}));
  EXPECT_EQ(r["unknown"], (nlohmann::json{{"ok", false}, {"error", "Command shell|reboot not found"}}));
  EXPECT_EQ(r["hostUnknown"], (nlohmann::json{{"ok", false}, {"error", "Command Is_pid_alive not found"}}));
  EXPECT_EQ(r["wrongProgram"],
            (nlohmann::json{{"ok", false},
                            {"error", "program not allowed on the configured shell scope: bootstrap.sh"}}));
  EXPECT_EQ(r["alive"], (nlohmann::json{{"ok", true}, {"value", false}}));

  // Paths and files within the scopes.
  EXPECT_EQ(r["home"], (nlohmann::json{{"ok", true}, {"value", home.string()}}));
  ASSERT_EQ(r["stateRead"]["ok"], true) << r["stateRead"].dump();
  std::string bytes;
  for (const auto& byte : r["stateRead"]["value"]) bytes.push_back(static_cast<char>(byte.get<int>()));
  EXPECT_EQ(bytes, STATE_DOCUMENT);
  EXPECT_EQ(r["outsideRead"],
            (nlohmann::json{{"ok", false}, {"error", "forbidden path: " + (home / "outside.txt").string()}}));
}

}  // namespace
}  // namespace installer::testing
