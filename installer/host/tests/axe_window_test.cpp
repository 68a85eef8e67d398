// The installer's own page in the real window, audited with axe-core in each state of its screens:
// the mode screen, the welcome screen idle, with gates and busy with a long log, the running screen
// with a long log, the blocked screen with a settings link and with a command wider than its block,
// the interrupted screen, and the completion screen with each form of its panels, during a run, with
// the key report, the optional keys and the key steps shown. A driver script beside the page walks
// it there against the stand-in worker and reports axe's violations state by state, less those of
// the page's fixed design (the version label's contrast, the completion screen's two main blocks,
// the gate marks), which it names element by element.
#include "installer/host/tests/driven_page.h"

#include <string>

namespace installer {
PageAssets axeProbePageAssets();
}

namespace installer::testing {
namespace {

using namespace std::chrono_literals;

class AccessibilityAudit : public DrivenPage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivenPage::SetUp());
    // The install prints more lines than the welcome screen's excerpt shows, before it waits.
    std::string output;
    for (int line = 1; line <= 40; ++line) output += "stub: line " + std::to_string(line) + "\n";
    write(stub_ / "output/1", output);
    write(stub_ / "keys-report.json", KEY_STATUS_DOCUMENT.dump(2));
  }
};

TEST_F(AccessibilityAudit, NoStateOfThePageBreaksAnAxeRuleBeyondItsOwnDesign) {
  ASSERT_NO_FATAL_FAILURE(
      runPage(axeProbePageAssets(), 400s, [](std::string_view, const Json&) { return std::nullopt; }));
  const std::vector<std::string> expectedStates{
      "mode",
      "welcome, idle",
      "welcome, idle, with gates",
      "welcome, busy, with a long log",
      "running, with a long log",
      "blocked, with a settings link",
      "blocked, with a long command to copy",
      "interrupted",
      "complete, every panel in its short form",
      "complete, during a run",
      "complete, with the key report",
      "complete, the optional keys shown",
      "complete, the key steps open",
      "complete, agent stack gateway down",
      "complete, agent stack no model",
      "complete, agent stack tool auth missing",
      "complete, agent stack ready, with a receipt",
      "complete, the tool integrations",
  };
  std::vector<std::string> states;
  for (const Json& audit : report_["audits"]) {
    states.push_back(audit["state"]);
    EXPECT_EQ(audit["violations"], Json::array()) << audit["state"] << ":\n" << audit["violations"].dump(2);
  }
  EXPECT_EQ(states, expectedStates);
}

}  // namespace
}  // namespace installer::testing
