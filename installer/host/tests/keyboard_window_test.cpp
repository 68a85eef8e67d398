// Every screen of the installer's own page in the real window, worked with the keyboard alone: a
// driver script beside the page presses Tab, Shift+Tab and Return on the display through xdotool,
// writes the worker's state document at each step of an install, and checks after every change of
// screen and during and after every worker run that the focus is on the heading that names the new
// screen, on the pressed button or at the start of what replaced it, in view with its focus mark,
// that the status region says what happened, and that the next Tab lands on an element of the
// page. The stand-in worker records each run's arguments; links go to recording handlers.
#include "installer/host/tests/driven_page.h"

#include <algorithm>

namespace installer {
PageAssets keyboardProbePageAssets();
}

namespace installer::testing {
namespace {

using namespace std::chrono_literals;

const std::string SITE = "https://" INSTALLER_SITE_HOST;

class KeyboardWindow : public DrivenPage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivenPage::SetUp());
    // What the stand-in worker writes at the end of its n-th run: runs 1 to 3 are the install, a
    // re-scan and the resume, whose state documents the driver writes as it goes.
    writeJson(stub_ / "runs/4/pellam-state.json", agentStackDocument(false, false, "missing", {}));
    writeJson(stub_ / "runs/5/pellam-state.json", agentStackDocument(true, false, "missing", {}));
    writeJson(stub_ / "runs/6/pellam-state.json", agentStackDocument(true, true, "missing", {}));
    writeJson(stub_ / "runs/7/pellam-state.json", agentStackDocument(true, true, "configured", {"/receipts/latest.json"}));
    writeJson(stub_ / "runs/12/topology-status.json", TOPOLOGY_DOCUMENT);
    write(stub_ / "keys-report.json", KEY_STATUS_DOCUMENT.dump(2));
  }
};

std::vector<std::string> installArgs(const std::string& restoreMode) {
  return {"--profile", "tessel-core", "--install-tools", "--restore-mode", restoreMode};
}

TEST_F(KeyboardWindow, EveryActionIsReachedWithTabAndReturnAndTheFocusStaysOnThePage) {
  ASSERT_NO_FATAL_FAILURE(runPage(keyboardProbePageAssets(), 400s, [](std::string_view, const Json&) {
    return std::optional<HostCommandOutcome>();
  }));
  const Json& r = report_;

  EXPECT_EQ(r["logRole"], "log");
  // The mode screen is named by the installer's title, the welcome screen by its own heading.
  EXPECT_EQ(r["headings"], Json({"h1 \"Tessel Core Installer v2.5.3\"", "h2 \"Set up this Mac\"",
                                 "h1 \"Tessel Core Installer v2.5.3\"", "h2 \"Restore from a backup\""}));
  // While a run lasts, the focus stays on the button that started it, and the status region says so.
  EXPECT_EQ(r["duringStart"], "button \"Working…\"");
  EXPECT_EQ(r["startAnnounced"],
            "Started: Restore Tessel Core. Working… Starting the install worker… If nothing appears within 15 "
            "seconds, quit and relaunch the installer.");
  EXPECT_EQ(r["duringPanelRun"], "button \"Install Pellam stack\"");
  EXPECT_EQ(r["panelRunAnnounced"], "Started: Install Pellam stack.");

  const std::vector<std::vector<std::string>> expectedRuns{
      installArgs("owner-restore"),
      {"--scan"},
      installArgs("contractor-va-workstation"),
      {"--pellam-stack"},
      {"--pellam-stack"},
      {"--pellam-stack"},
      {"--composio"},
      {"--pellam-stack", "--update"},
      {"--keys-status"},
      {"--restore-keys"},
      {"--keys-status"},
      {"--verify-stack"},
      {"--companions"},
      {"--companions", "ollama"},
      {"--connect-stack"},
      {"--restore-keys"},
      {"--verify-stack"},
  };
  EXPECT_EQ(r["runs"], Json(expectedRuns)) << r["runs"].dump();

  std::vector<std::string> links = r["opened"];
  std::sort(links.begin(), links.end());
  std::vector<std::string> expectedLinks{
      "x-apple.systempreferences:com.apple.Software-Update-Settings.extension",
      SITE + "/onboarding?path=restore&restore=owner-restore&bootstrap=complete&done=1&step=3",
      SITE + "/qvor-core/prompts/CLAUDE-CODE-AI-STACK-SETUP-PROMPT.template.md",
      SITE + "/qvor-core/prompts/PELLAM-POST-INSTALL-AUDIT-PROMPT.template.md"};
  std::sort(expectedLinks.begin(), expectedLinks.end());
  EXPECT_EQ(links, expectedLinks);
}

}  // namespace
}  // namespace installer::testing
