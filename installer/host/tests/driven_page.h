// The installer's own page in the real window, run inside the test's process with a driver script
// beside it that works the page and reports what it saw, against the stand-in worker that lies
// beside the test program: the private display, home and user directories, the handlers that
// record the links the page opens, the commands every driver uses, and the run of the window until
// the driver reports.
#pragma once

#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"
#include "shell_fixtures/x_display.h"

#include "installer/host/liveness.h"
#include "installer/host/page_assets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer::testing {

using Json = nlohmann::json;

[[nodiscard]] std::vector<std::string> lines(const std::string& text);

// The stand-in worker's record: one line a run, "run" and a tab before each argument.
[[nodiscard]] Json recordedRuns(const std::filesystem::path& file);

// Documents of a completed install for the stand-in worker to write. The agent-stack state: the
// gateway at http://127.0.0.1:8642, up or not, with a model or not, the MCP servers "memory" and
// "skills" while it is up, tool auth with the given status kept in the keychain, and the receipts.
[[nodiscard]] Json agentStackDocument(bool up, bool model, const std::string& toolAuth,
                                      const std::vector<std::string>& receipts);
// The topology status: pellam green, telegram yellow, ollama red, and a red tool that the page does
// not know; counted 1 ready and 1 optional or pending.
extern const Json TOPOLOGY_DOCUMENT;
// The key-status report: the vault "Tessel Keys", a required OPENROUTER_API_KEY with its link and
// steps, and an optional TAVILY_API_KEY, neither present.
extern const Json KEY_STATUS_DOCUMENT;

class DrivenPage : public ::testing::Test {
 protected:
  // The display, the home (with an empty ~/.qvor-core), the user directories, the stand-in
  // worker's directory and the link recorder, all set before the toolkit starts.
  void SetUp() override;
  void TearDown() override;

  static void write(const std::filesystem::path& file, const std::string& text);
  static void writeJson(const std::filesystem::path& file, const Json& document);
  // Replaced whole, so that a poll of the page never reads it half written.
  void replaceDocument(const std::string& name, const Json& document) const;

  static HostCommandOutcome reply(const Json& value);
  // Runs xdotool on the test's display; false when it cannot run or fails.
  [[nodiscard]] bool xdotool(const std::vector<std::string>& arguments);

  // A command of the driver that the test answers itself, or nothing to hand it on.
  using TestCommands = std::function<std::optional<HostCommandOutcome>(std::string_view command, const Json& args)>;
  // Runs the window with the page until its driver reports, and fails unless it reported within
  // `limit` without a failure (its "failed", with the "trail" of steps it took); report_ then holds
  // the report. The commands the drivers share: "probe_calls" (the runs recorded so far),
  // "probe_opened" (the links the system's handlers got), "probe_hold" and "probe_release" (the
  // stand-in worker's next run waits until released), "probe_held" (a run is waiting),
  // "probe_write" (a document of ~/.qvor-core replaced whole, from its name and content),
  // "probe_key" (a key pressed on the display with xdotool, by its xdotool name),
  // "probe_snapshot" (a screenshot into the test's output directory) and "probe_report".
  void runPage(PageAssets assets, std::chrono::seconds limit, TestCommands commands);

  [[nodiscard]] std::filesystem::path opened() const { return tree_.root() / "opened.txt"; }
  [[nodiscard]] Json runs() const { return recordedRuns(stub_ / "calls.txt"); }

  VirtualDisplay display_;
  TempTree tree_;
  HomeInUserDatabase databaseHome_;  // after the tree, so it is undone first
  std::filesystem::path outputs_;
  std::filesystem::path home_;
  std::map<std::string, std::string> directories_;
  std::filesystem::path stub_;
  Json report_;

 private:
  void installLinkRecorder();
  HostCommandOutcome answer(std::string_view command, const HostCommandArguments& arguments,
                            const TestCommands& commands);

  bool timedOut_ = false;
  bool xdotoolFailed_ = false;
};

}  // namespace installer::testing
