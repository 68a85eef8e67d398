// The installer's own page in the real window as a screen reader meets it: the test starts a
// session bus and the accessibility bus beside its display, and a listener in a process of its
// own records what the bus carries; a driver script beside the page works it with the keyboard
// and asks the listener what has the focus. Each walk reports its checks by name.
#include "installer/host/tests/accessibility_bus.h"
#include "installer/host/tests/driven_page.h"

#include "installer/host/boot_time.h"

#include <glib.h>

#include <fstream>

namespace installer {
PageAssets accessibilityProbePageAssets();
}

namespace installer::testing {
namespace {

using namespace std::chrono_literals;

class AccessibilityWindow : public DrivenPage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivenPage::SetUp());
    const std::string failure =
        bus_.start(directories_.at("XDG_RUNTIME_DIR"), outputs_, display_.name(), INSTALLER_BUS_LISTENER);
    ASSERT_TRUE(failure.empty()) << "cannot start the accessibility bus for the window test: " << failure;
  }
  void TearDown() override {
    stopChild(outsideWorker_);
    bus_.stop();
    DrivenPage::TearDown();
  }

  // Runs the named walk of the driver and gives its checks.
  Json walk(const std::string& name) {
    runPage(accessibilityProbePageAssets(), 400s, [this, name](std::string_view command, const Json& args) {
      return answer(command, args, name);
    });
    return report_.is_object() ? report_.value("checks", Json::object()) : Json::object();
  }

  std::optional<HostCommandOutcome> answer(std::string_view command, const Json& args, const std::string& name) {
    if (command == "probe_walk") return reply(name);
    if (command == "probe_note") {
      std::ofstream(outputs_ / "trail.txt", std::ios::app) << args["text"].get<std::string>() << "\n";
      return reply(nullptr);
    }
    if (command == "probe_say") {
      write(stub_ / ".say.new", args["text"].get<std::string>());
      std::filesystem::rename(stub_ / ".say.new", stub_ / "say");
      return reply(nullptr);
    }
    if (command == "probe_outside_start") {
      // A worker that the user started elsewhere: a process of this boot that lives until stopped.
      if (outsideWorker_ <= 0) outsideWorker_ = spawnChild({"/bin/sleep", "600"}, {}, {}, outputs_).pid;
      const std::optional<std::int64_t> bootTime = machineBootTime();
      if (outsideWorker_ <= 0 || !bootTime) return HostCommandOutcome{true, false, {}, "cannot start the outside worker"};
      return reply(Json{{"pid", outsideWorker_}, {"bootTime", *bootTime}});
    }
    if (command == "probe_outside_stop") {
      // Waited for, so that no process of that id is left for the liveness query to find.
      stopChild(outsideWorker_);
      outsideWorker_ = -1;
      return reply(nullptr);
    }
    if (command == "probe_bus_ask") return reply(bus_.ask(args));
    if (command == "probe_bus_answer") {
      const std::optional<Json> found = bus_.answer(args["id"].get<int>());
      return reply(found ? *found : Json(nullptr));
    }
    if (command == "probe_bus_events") {
      const std::vector<Json>& events = bus_.events();
      const size_t since = std::min(args["since"].get<size_t>(), events.size());
      return reply(Json(std::vector<Json>(events.begin() + static_cast<std::ptrdiff_t>(since), events.end())));
    }
    return std::nullopt;
  }

  // Expects each named check of the walk to have been made and to hold.
  static void expectChecks(const Json& checks, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(checks.contains(name)) << "the walk did not reach the check \"" << name << "\"";
      EXPECT_TRUE(checks[name]["ok"].get<bool>()) << "\"" << name << "\" does not hold; seen: " << checks[name]["saw"].dump(2);
    }
  }

  AccessibilityBus bus_;
  pid_t outsideWorker_ = -1;
};

TEST_F(AccessibilityWindow, TabGoesRoundThePageBothWaysAndF10ReachesTheMenuBar) {
  const Json checks = walk("tab");
  ASSERT_FALSE(HasFatalFailure());
  expectChecks(checks, {"mode screen: Tab cycle", "blocked screen: Tab cycle", "completion screen: Tab cycle",
                        "F10: the menu bar", "Escape: the page's element focused again on the bus",
                        "Escape and Tab: back on the page"});
  // The menu the key reaches is the application menu, the menu bar's first.
  const Json menu = checks.contains("F10: the menu bar") ? checks["F10: the menu bar"]["saw"]["event"] : Json();
  EXPECT_EQ(menu.is_object() ? menu.value("name", "") : "", "Tessel Core Installer") << menu.dump();
}

TEST_F(AccessibilityWindow, AScreenReaderFindsTheFocusWhereItCanBeSeenAndEachControlNamed) {
  // What the stand-in worker writes at the end of its n-th run: run 1 is the install, run 2 the
  // agent stack's install, run 3 the key check (its report printed), run 4 the stack's check.
  writeJson(stub_ / "runs/2/pellam-state.json", agentStackDocument(false, false, "missing", {}));
  writeJson(stub_ / "runs/4/topology-status.json", TOPOLOGY_DOCUMENT);
  write(stub_ / "keys-report.json", KEY_STATUS_DOCUMENT.dump(2));
  const Json checks = walk("screen reader");
  ASSERT_FALSE(HasFatalFailure());
  expectChecks(checks, {
                           "mode screen: the focus on the title heading",
                           "mode buttons: the title as the name, the detail as the description",
                           "welcome screen: its own heading, named apart from the mode screen's",
                           "install start: the pressed button keeps the focus, busy and unavailable, shown",
                           "welcome excerpt: overflowing, it takes the Tab focus with a name",
                           "copy block: wider than the block, it takes the Tab focus with a name",
                           "panel run: the pressed button keeps the focus, busy and unavailable, shown",
                           "key status: the focus inside the report, shown",
                           "switch: expandable, expanded once pressed",
                           "switch: collapsed after a second press",
                           "topology: the focus inside the new status, shown",
                       });
}

TEST_F(AccessibilityWindow, AScreenReaderHearsTheStatusAndEachNewLineOfTheLog) {
  const Json checks = walk("hearing");
  ASSERT_FALSE(HasFatalFailure());
  expectChecks(checks, {"status: a run's start", "log pane: a new line reaches the bus", "status: the phase change",
                        "status: a run's end"});
}

TEST_F(AccessibilityWindow, ARunThatCannotStartIsSaidOnceAndShownAndAWorkerStartedElsewhereIsFollowed) {
  const Json checks = walk("runs");
  ASSERT_FALSE(HasFatalFailure());
  expectChecks(checks, {"welcome: a refused start, said once and shown beside its button",
                        "welcome drawn anew: the lines already shown are not added again",
                        "blocked screen: a worker started elsewhere after the page's run runs, then is interrupted",
                        "key status: a refused refresh, said as such and shown beside its button",
                        "integrations: a refused panel run, said and shown beside its button",
                        "completion screen: a worker started elsewhere after the page's run runs, then is interrupted"});
}

TEST_F(AccessibilityWindow, AScreenReaderThatKeepsTheNamesItReadHearsEachNewName) {
  // Run 1 ("Re-check") finds the gateway down, run 2 ("Retry Pellam setup") up without a model,
  // run 3 is the key check (its report printed), run 4 the stack's check.
  writeJson(stub_ / "runs/1/pellam-state.json", agentStackDocument(false, false, "missing", {}));
  writeJson(stub_ / "runs/2/pellam-state.json", agentStackDocument(true, false, "missing", {}));
  writeJson(stub_ / "runs/4/topology-status.json", TOPOLOGY_DOCUMENT);
  write(stub_ / "keys-report.json", KEY_STATUS_DOCUMENT.dump(2));
  const Json checks = walk("renamed");
  ASSERT_FALSE(HasFatalFailure());
  expectChecks(checks, {
                           "agent stack: \"Re-check\" heard so at first",
                           "agent stack: \"Retry Pellam setup\" heard by its new name",
                           "agent stack: \"Re-check\" heard again by its name",
                           "key report: its heading heard by its new name",
                           "key report: \"Re-check status\" heard by its new name",
                           "key link: named with its key, its visible words first",
                           "key steps: a button named on the bus, expandable, expanded once pressed",
                           "switch: \"Show optional integrations\" heard so at first",
                           "switch: \"Hide optional integrations\" heard once pressed, the focus on it",
                           "switch: \"Show optional integrations\" heard again once pressed again",
                           "stack check: \"Re-check stack\" heard by its new name",
                       });
}

TEST_F(AccessibilityWindow, ListsAreListsAndTheBlockedScreenSaysWhatItsButtonsDid) {
  // Each "Check again" scan leaves the other blocker: first one with a settings link, then the one
  // with a command to copy that the walk starts from.
  const Json allowDiskAccess = {
      {"schemaVersion", 2},
      {"status", "blocked"},
      {"phase", "tools"},
      {"blockedBy", "full-disk-access"},
      {"headline", "Allow disk access"},
      {"message", "Allow Full Disk Access for Terminal in System Settings."},
      {"nextAction",
       {{"command", "open 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles'"},
        {"label", "Open Privacy settings"}}}};
  const Json signIn = {{"schemaVersion", 2},
                       {"status", "blocked"},
                       {"phase", "tools"},
                       {"blockedBy", "github-auth"},
                       {"headline", "Sign in to GitHub"},
                       {"message", "Run this in Terminal."},
                       {"nextAction", {{"command", "gh auth login"}, {"label", "Unused"}}}};
  writeJson(stub_ / "runs/1/state.json", allowDiskAccess);
  writeJson(stub_ / "runs/2/state.json", signIn);
  const Json checks = walk("blocked");
  ASSERT_FALSE(HasFatalFailure());
  expectChecks(checks, {
                           "mode screen: the choices a list of three items",
                           "blocked screen: the gates a list of two items",
                           "copy: the status region says whether the command was copied",
                           "check again: the focus on the new heading \"Allow disk access\", heard by its name",
                           "check again: the status region says \"Allow disk access\"",
                           "check again: the focus on the new heading \"Sign in to GitHub\", heard by its name",
                           "check again: the status region says \"Sign in to GitHub\"",
                       });
}

}  // namespace
}  // namespace installer::testing
