// The page under load in the real window, through the page's own bridge client, services, worker
// runs and controller: three documents of the largest size a read hands over, polled again and
// again, and a worker that prints without end. Either way the host's memory stays bounded, the
// page's liveness requests are answered within a second or two, and the screen follows a document
// within seconds.
#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"
#include "installer/host/tests/user_directories.h"
#include "shell_fixtures/x_display.h"

#include "installer/host/app_config.h"
#include "installer/host/liveness.h"
#include "installer/host/page_assets.h"
#include "installer/host/scoped_files.h"
#include "installer/host/shell.h"
#include "installer/host/shell_services.h"

#include <signal.h>

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace installer {
PageAssets probePageAssets();
}

namespace installer::testing {
namespace {

using Json = nlohmann::json;

// What the page may wait for a liveness answer while a worker floods it or it reads the largest
// documents: a second, and as much again for a machine so loaded that the window is not run for a
// while (a flood that is not held back, or reads of a byte list each, stall it for many).
constexpr double LIVENESS_BOUND_MS = 2000;

size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A document of exactly MAX_READ_BYTES: the members given, padded with text in one and two bytes
// a character.
std::string largeDocument(Json members) {
  members["pad"] = "";
  const size_t room = MAX_READ_BYTES - members.dump().size();
  std::string pad;
  while (pad.size() + 3 <= room) pad += "\xC3\xA9x";
  pad.append(room - pad.size(), 'y');
  members["pad"] = pad;
  return members.dump();
}

class LoadedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::signal(SIGPIPE, SIG_IGN), SIG_ERR);
    const std::string failure = display_.start();
    ASSERT_TRUE(failure.empty()) << "cannot start a virtual display for the window test: " << failure;
    home_ = tree_.directory("home");
    tree_.directory("home/.qvor-core");
    for (const auto& [name, value] : webViewTestEnvironment()) setenv(name.c_str(), value.c_str(), 1);
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    const std::string directoriesFailure = useUserDirectories(userDirectories(tree_.root(), home_));
    ASSERT_TRUE(directoriesFailure.empty()) << directoriesFailure;
    const std::string homeFailure = databaseHome_.use(home_, tree_.directory("database"));
    ASSERT_TRUE(homeFailure.empty()) << homeFailure;
  }

  void TearDown() override { unsetenv("PROBE_FLOOD_PID"); }

  // Replaced whole, so that a poll never reads it half written.
  void replaceDocument(const std::string& name, const std::string& text) const {
    const std::filesystem::path target = home_ / ".qvor-core" / name;
    const std::filesystem::path staged = tree_.root() / ("staged-" + name);
    std::ofstream(staged, std::ios::binary) << text;
    std::filesystem::rename(staged, target);
  }

  using Commands = std::function<std::optional<HostCommandOutcome>(std::string_view command)>;

  // Runs the probe page in `mode` until it reports, sampling the host's memory all the while.
  void runProbe(const std::string& mode, Commands commands) {
    bool timedOut = false;
    const guint limit = g_timeout_add_seconds(
        240,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        &timedOut);
    const guint sampler = g_timeout_add(
        100,
        [](gpointer self) -> gboolean {
          auto* test = static_cast<LoadedWindow*>(self);
          const size_t resident = residentBytes();
          if (test->baseline_ == 0) return G_SOURCE_CONTINUE;
          test->mostGrowth_ = std::max(test->mostGrowth_, resident > test->baseline_ ? resident - test->baseline_ : 0);
          return G_SOURCE_CONTINUE;
        },
        this);
    auto builder = shell::Builder::withDefaults();
    builder.registerService(shell::createShellCommandService([](const std::string&) { return std::optional<std::string>(); }));
    builder.registerService(shell::createFileService());
    builder.setCommandHandler([&](std::string_view command, const HostCommandArguments& arguments) {
      if (command == "probe_mode") {
        // The window and its page are up: what the host grows by from here on is the probe's.
        baseline_ = residentBytes();
        mostGrowth_ = 0;
        return HostCommandOutcome{true, true, Json(mode).dump(), {}};
      }
      if (command == "probe_report") {
        report_ = Json::parse(arguments.jsonText, nullptr, false);
        gtk_main_quit();
        return HostCommandOutcome{true, true, "null", {}};
      }
      if (auto answer = commands(command)) return *answer;
      return handleHostCommand(command, arguments);
    });
    const shell::RunOutcome outcome = std::move(builder).buildAndRun(buildApplicationContext(probePageAssets()));
    g_source_remove(sampler);
    if (!timedOut) g_source_remove(limit);
    ASSERT_TRUE(outcome.built) << outcome.error;
    ASSERT_FALSE(timedOut) << "the probe page did not report within 240 seconds";
    ASSERT_TRUE(report_.is_object()) << report_.dump();
    ASSERT_FALSE(report_.contains("failed")) << report_.dump(2);
  }

  VirtualDisplay display_;
  TempTree tree_;
  HomeInUserDatabase databaseHome_;  // after the tree, so it is undone first
  std::filesystem::path home_;
  Json report_;
  size_t baseline_ = 0;
  size_t mostGrowth_ = 0;
};

TEST_F(LoadedWindow, ThreeLargestDocumentsPolledKeepThePageAnsweredAndTheScreenFollowing) {
  replaceDocument("state.json", largeDocument({{"schemaVersion", 2}, {"status", "running"}, {"phase", "scan"}}));
  replaceDocument("pellam-state.json", largeDocument({{"gatewayUp", false}}));
  replaceDocument("topology-status.json", largeDocument({{"components", Json::array()}}));
  const std::string complete =
      largeDocument({{"schemaVersion", 2}, {"status", "complete"}, {"proofFiles", Json::array()}, {"browserUrl", ""}});
  ASSERT_NO_FATAL_FAILURE(runProbe("documents", [&](std::string_view command) -> std::optional<HostCommandOutcome> {
    if (command != "probe_replace_state") return std::nullopt;
    replaceDocument("state.json", complete);
    return HostCommandOutcome{true, true, "null", {}};
  }));
  const Json& r = report_;
  // Each document was read whole and parsed.
  ASSERT_EQ(r["reads"].size(), 3u) << r.dump(2);
  for (const auto& read : r["reads"]) EXPECT_EQ(read["read"], true) << r["reads"].dump();
  // While the page polled them, liveness was answered, and promptly.
  EXPECT_GE(r["liveness"]["answers"].get<int>(), 5) << r["liveness"].dump();
  EXPECT_LE(r["liveness"]["slowestMs"].get<double>(), LIVENESS_BOUND_MS) << r["liveness"].dump();
  // The screen followed the replaced document within a few polls.
  EXPECT_EQ(r["screenBefore"], "mode");
  EXPECT_EQ(r["screenAfter"], "complete");
  EXPECT_LE(r["screenChangeMs"].get<double>(), 10000) << r.dump(2);
}

TEST_F(LoadedWindow, AnEndlessWorkerKeepsTheHostBoundedAndThePageAnswered) {
  // Far below what an unbounded queue reaches (gigabytes a minute), far above what the page's
  // lines in flight need.
  constexpr size_t MEMORY_GROWTH_BOUND = 128 * 1024 * 1024;
  const std::filesystem::path pidFile = tree_.root() / "flood.pid";
  ASSERT_EQ(setenv("PROBE_FLOOD_PID", pidFile.c_str(), 1), 0);
  pid_t flooding = 0;
  ASSERT_NO_FATAL_FAILURE(runProbe("flood", [&](std::string_view command) -> std::optional<HostCommandOutcome> {
    if (command != "probe_stop_flood") return std::nullopt;
    const std::string recorded = readFile(pidFile);
    flooding = recorded.empty() ? 0 : std::stoi(recorded);
    if (flooding <= 0 || ::kill(flooding, SIGTERM) != 0) {
      return HostCommandOutcome{true, false, {}, "no flooding worker to stop"};
    }
    return HostCommandOutcome{true, true, "null", {}};
  }));
  const Json& r = report_;
  EXPECT_GT(flooding, 0);
  EXPECT_GT(r["linesBeforeStop"].get<long>(), 10000) << r.dump(2);
  EXPECT_EQ(r["strayLines"], 0);
  EXPECT_EQ(r["linesAfterEnd"], 0);
  EXPECT_EQ(r["exitCode"], nullptr) << "a signal ended the worker";
  EXPECT_GE(r["liveness"]["answers"].get<int>(), 10) << r["liveness"].dump();
  EXPECT_LE(r["liveness"]["slowestMs"].get<double>(), LIVENESS_BOUND_MS) << r["liveness"].dump();
  EXPECT_LE(mostGrowth_, MEMORY_GROWTH_BOUND);
}

}  // namespace
}  // namespace installer::testing
