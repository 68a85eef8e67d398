// The installer's own page in the real window, driven with xdotool like a user would, against a
// stand-in worker that writes the state document step by step: each screen of an install, the
// arguments and environment of each run, the page's record after each change of screen, the
// settings link that the blocked screen opens, the command that it copies, a worker started
// elsewhere, judged by its liveness, a run that no item of a context menu or of the menu bar, no
// key, mouse button or drop takes away from the page, and the about box that the window's Help
// menu opens. An accessibility bus beside the display tells the test where the keyboard's focus
// is, as it tells a screen reader, so that each key goes only once the last has been taken.
#include "installer/host/tests/accessibility_bus.h"
#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"
#include "installer/host/tests/user_directories.h"
#include "shell_fixtures/x_display.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace installer::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t BLOCKED_RED = 0xef9a9a;
constexpr std::uint32_t HEADING_GOLD = 0xc9a227;
constexpr std::uint32_t PAGE_BACKGROUND = 0x0d1b1e;
constexpr std::uint32_t BLOCK_BACKGROUND = 0x0a1517;
constexpr std::uint32_t ICON_COLOUR = 0x1a3a40;  // the window icon's one colour
constexpr const char* SETTINGS_LINK = "x-apple.systempreferences:com.apple.Software-Update-Settings.extension";
constexpr const char* COPIED_COMMAND = "eval \"$(/opt/homebrew/bin/brew shellenv)\"";

// How long a context menu is given to open before the test takes it that none opens: a menu that
// opens at all opens within a second on a quiet machine.
constexpr auto MENU_WAIT = 10s;
// The old menu of the page's plain surface held four items (Back, Forward, Stop, Reload); with as
// many choices every item of a menu of at most that many is chosen at least once.
constexpr int MENU_CHOICES = 4;

// Keys that reload or navigate in a browser, and the mouse's back and forward buttons.
const std::vector<std::string> NAVIGATION_KEYS{"F5",       "ctrl+r",      "ctrl+shift+r", "shift+F5",
                                               "ctrl+F5",  "alt+Left",    "alt+Right",    "BackSpace",
                                               "XF86Reload", "XF86Refresh", "XF86Back",   "XF86Forward"};
const std::vector<std::string> NAVIGATION_BUTTONS{"8", "9"};

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  [[nodiscard]] bool empty() const { return right < left || bottom < top; }
};

// Where the pixels of a colour lie within the window.
Box boxOf(const Screenshot& shot, std::uint32_t colour) {
  Box box{760, 560, -1, -1};
  for (int y = 0; y < shot.height && y < 560; ++y) {
    for (int x = 0; x < shot.width && x < 760; ++x) {
      if (shot.pixel(x, y) != colour) continue;
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
    }
  }
  return box;
}

std::string record(const std::string& kind) { return "{\"lastScreen\":\"" + kind + "\",\"sessionId\":\"v2\"}"; }

// Records change at poll periods of the page; a look every 50 ms sees each of them.
constexpr auto LOOK_PERIOD = 50ms;

int countPixels(const Screenshot& shot, std::uint32_t colour) {
  int count = 0;
  for (int y = 0; y < shot.height && y < 560; ++y) {
    for (int x = 0; x < shot.width && x < 760; ++x) count += shot.pixel(x, y) == colour;
  }
  return count;
}

// The page's background in its left margin, where no screen draws: the page has been painted.
bool pagePainted(const Screenshot& shot) { return shot.pixel(10, 530) == PAGE_BACKGROUND; }

bool headingDrawn(const Screenshot& shot) { return countPixels(shot, HEADING_GOLD) > 50; }

bool blockedHeadlineDrawn(const Screenshot& shot) { return countPixels(shot, BLOCKED_RED) > 30; }

struct WorkerRun {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The runs that the stand-in worker recorded, in order.
std::vector<WorkerRun> recordedRuns(const std::filesystem::path& file) {
  std::vector<WorkerRun> runs;
  std::istringstream in(readFile(file));
  for (std::string line; std::getline(in, line);) {
    if (line == "run") runs.emplace_back();
    if (runs.empty()) continue;
    if (line.rfind("arg:", 0) == 0) runs.back().args.push_back(line.substr(4));
    if (line.rfind("env:", 0) == 0) {
      const size_t equals = line.find('=');
      runs.back().env[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
  }
  return runs;
}

// The program's path on PATH, or empty.
std::string onSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(directory) / name;
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

const std::vector<std::string> INSTALL_ARGS{"--profile", "tessel-core", "--install-tools"};

std::vector<std::string> withRestoreMode(const std::string& mode) {
  std::vector<std::string> args = INSTALL_ARGS;
  args.push_back("--restore-mode");
  args.push_back(mode);
  return args;
}

using Json = nlohmann::json;

// How long a stand-in worker may take to end once its installer has gone: far less than the minute
// that it waits for a go-ahead by itself, and room enough for a loaded machine.
constexpr auto WORKER_END_WAIT = 30s;

// More Tab presses than any screen of the installer has elements to visit before its last button.
constexpr int MAX_TABS = 30;

// An object on the accessibility bus, named so that another object reads otherwise.
std::string brief(const Json& object) {
  if (!object.is_object()) return "nothing";
  return object.value("role", "") + " \"" + object.value("name", "") + "\" at " +
         object.value("extents", Json()).dump();
}

// Whether the object is an element of the page, as opposed to the page's document, the window or
// nothing.
bool inPage(const Json& object) { return object.is_object() && object.value("inPage", false); }

class InstallerPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = display_.start();
    ASSERT_TRUE(failure.empty()) << "cannot start a virtual display for the page test: " << failure;
    // One directory a process, so that the same test run several times at once keeps its files to
    // itself; it stays only where the test failed, with the screenshots and the installer's output.
    outputs_ = std::filesystem::path(INSTALLER_TEST_OUTPUT_DIR) /
               (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
                std::to_string(getpid()));
    std::filesystem::remove_all(outputs_);
    std::filesystem::create_directories(outputs_ / "tools");
    home_ = tree_.directory("home/ada");
    std::filesystem::create_directories(home_ + "/.qvor-core");
    records_ = tree_.directory("records");
    directories_ = userDirectories(tree_.root(), home_);
    const std::string homeFailure = databaseHome_.use(home_, tree_.directory("database"));
    ASSERT_TRUE(homeFailure.empty()) << homeFailure;
    // The bus's processes, started from this process, keep their files in the test's directories.
    for (const auto& [name, value] : directories_) {
      const char* previous = std::getenv(name.c_str());
      if (previous != nullptr) ownEnvironment_[name] = previous;
      setenv(name.c_str(), value.c_str(), 1);
    }
    const std::string busFailure =
        bus_.start(directories_.at("XDG_RUNTIME_DIR"), outputs_ / "bus", display_.name(), INSTALLER_BUS_LISTENER);
    ASSERT_TRUE(busFailure.empty()) << "cannot start the accessibility bus for the page test: " << busFailure;

    // The installer finds its worker as resources/bootstrap.sh beside its own executable.
    const std::filesystem::path app = tree_.directory("app");
    std::filesystem::copy_file(INSTALLER_EXECUTABLE, app / "qvor-core-installer");
    std::filesystem::create_directories(app / "resources");
    std::filesystem::copy_file(INSTALLER_PAGE_STUB_WORKER, app / "resources" / "bootstrap.sh");
    std::filesystem::permissions(app / "resources" / "bootstrap.sh", std::filesystem::perms::owner_all |
                                                                         std::filesystem::perms::group_read |
                                                                         std::filesystem::perms::others_read);
    executable_ = app / "qvor-core-installer";

    // A handler for the settings scheme that records the links it is given, found through the
    // XDG directories of the test alone.
    const std::string recorder = tree_.file("bin/record-link", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" +
                                                                   records_ + "/opened.txt\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    const auto inTree = [this](const std::string& directory) {
      return std::filesystem::relative(directories_.at(directory), tree_.root()).string();
    };
    tree_.file(inTree("XDG_DATA_HOME") + "/applications/link-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Link recorder\nExec=" + recorder +
                   " %u\nMimeType=x-scheme-handler/x-apple.systempreferences;\nNoDisplay=true\n");
    tree_.file(inTree("XDG_CONFIG_HOME") + "/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/x-apple.systempreferences=link-recorder.desktop\n");
  }

  void TearDown() override {
    if (app_.pid > 0) stopChild(app_.pid);
    expectWorkersEnded();
    bus_.stop();
    for (const auto& [name, value] : directories_) {
      const auto previous = ownEnvironment_.find(name);
      if (previous != ownEnvironment_.end()) {
        setenv(name.c_str(), previous->second.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!HasFailure()) {
      std::error_code ignored;
      std::filesystem::remove_all(outputs_, ignored);
    }
  }

  // The stand-in workers that the installer started end with it: once it has gone, none may run
  // on; any that does is ended here.
  void expectWorkersEnded() {
    std::vector<std::string> running;
    const bool ended = eventually(WORKER_END_WAIT, [&] {
      running.clear();
      for (const std::string& pid : recordedWorkers()) {
        if (isWorker(pid)) running.push_back(pid);
      }
      return running.empty();
    });
    for (const std::string& pid : running) kill(std::stoi(pid), SIGKILL);
    EXPECT_TRUE(ended) << "stand-in workers outlived the installer that started them: "
                       << ::testing::PrintToString(running);
  }

  // The process ids that the stand-in workers noted, one a run.
  std::vector<std::string> recordedWorkers() const {
    std::vector<std::string> pids;
    std::istringstream in(readFile(records_ + "/workers"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) pids.push_back(line);
    }
    return pids;
  }

  // Whether the process runs this test's stand-in worker (its script lies in the test's tree, so a
  // process id taken again by another program never counts) and has not ended.
  bool isWorker(const std::string& pid) const {
    const std::string command = readFile("/proc/" + pid + "/cmdline");
    if (command.find((executable_.parent_path() / "resources" / "bootstrap.sh").string()) == std::string::npos) {
      return false;
    }
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  }

  void launch(const std::string& scenario) {
    auto environment = webViewTestEnvironment();
    // With the toolkit's bridge to the test's accessibility bus.
    environment.erase("NO_AT_BRIDGE");
    environment["DISPLAY"] = display_.name();
    for (const auto& [name, value] : directories_) environment[name] = value;
    environment["STUB_SCENARIO"] = scenario;
    environment["STUB_RECORD_DIR"] = records_;
    app_ = spawnChild({executable_.string()}, environment,
                      {"WAYLAND_DISPLAY", "XDG_DATA_DIRS", "NO_AT_BRIDGE", "GTK_A11Y", "AT_SPI_BUS_ADDRESS"}, outputs_);
    ASSERT_GT(app_.pid, 0);
  }

  // Runs a tool on the test's display; its status, its output in `output`.
  int tool(std::vector<std::string> argv, std::string* output = nullptr) {
    // What the bus listener has written so far is read, so that it never waits on a full pipe.
    static_cast<void>(bus_.events());
    argv[0] = onSearchPath(argv[0]);
    if (argv[0].empty()) return 127;
    const Child child = spawnChild(argv, {{"DISPLAY", display_.name()}}, {}, outputs_ / "tools");
    const std::optional<int> status = waitForChild(child.pid, GENEROUS_WAIT);
    if (!status) {
      stopChild(child.pid);
      return -1;
    }
    if (output != nullptr) *output = readFile(child.stdoutFile);
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // The object that holds the focus, as the bus tells a screen reader; null when nothing does.
  Json focused() {
    const int id = bus_.ask({{"ask", "focused"}});
    std::optional<Json> answer;
    const bool answered = eventually(GENEROUS_WAIT, [&] { return (answer = bus_.answer(id)).has_value(); }, 20ms);
    EXPECT_TRUE(answered) << "the bus listener did not answer: " << bus_.listenerTrouble();
    if (!answered) return Json();
    EXPECT_FALSE(answer->contains("error")) << answer->dump();
    return answer->value("focused", Json());
  }

  // Presses the page's button named `label` with the keyboard, each key sent only once the page
  // has taken the one before. A click on the page's margin first gives the web view the focus and
  // takes it off every element of the page; then Tab, each press seen once the focus rests on
  // another element of the page, until it rests on the button; then Return, whose effect the
  // caller waits for.
  void pressButton(const std::string& label) {
    ASSERT_EQ(tool({"xdotool", "mousemove", "5", "300", "click", "1"}), 0)
        << "xdotool is needed for the page tests (tools/install-deps.sh installs it)";
    Json now;
    ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return !inPage(now = focused()); }, 100ms))
        << "a click on the page's margin left the focus on " << brief(now);
    std::vector<std::string> visited;
    while (!(inPage(now) && now.value("name", "") == label && now.value("role", "") == "push button")) {
      ASSERT_LT(visited.size(), static_cast<size_t>(MAX_TABS))
          << "Tab did not reach the button \"" << label << "\"; it visited " << ::testing::PrintToString(visited);
      const std::string before = brief(now);
      ASSERT_EQ(tool({"xdotool", "key", "Tab"}), 0);
      ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return inPage(now = focused()) && brief(now) != before; }, 100ms))
          << "the page did not take Tab on the way to \"" << label << "\"; the focus is on " << brief(now)
          << " after " << ::testing::PrintToString(visited);
      visited.push_back(brief(now));
    }
    ASSERT_EQ(tool({"xdotool", "key", "Return"}), 0);
  }

  // Presses a key once what the display shows has settled, and waits until the display shows
  // something else: true once the window has drawn the key's effect.
  bool pressKeyUntilRedrawn(const std::vector<std::string>& keys) {
    const std::optional<Screenshot> before = settledScreenshot([](const Screenshot&) { return true; });
    if (!before) return false;
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    if (tool(argv) != 0) return false;
    const bool redrawn = eventually(GENEROUS_WAIT, [&] {
      const std::optional<Screenshot> now = captureScreen(display_.name());
      return now && now->rgb != before->rgb;
    });
    EXPECT_TRUE(redrawn) << "the window drew nothing after " << ::testing::PrintToString(keys);
    return redrawn;
  }

  // From the mode screen: the mode's button, then the welcome screen's button that starts the
  // install, up to the screen "running".
  void startInstall(const std::string& mode, const std::string& start) {
    ASSERT_NO_FATAL_FAILURE(pressButton(mode));
    ASSERT_TRUE(waitForScreen("welcome"));
    ASSERT_NO_FATAL_FAILURE(pressButton(start));
    ASSERT_TRUE(waitForScreen("running"));
  }

  // The bus's events from the index `since` on until one of them is a focus that `wanted` accepts;
  // that one, or null when none came within the limit.
  Json focusEventAfter(size_t since, const std::function<bool(const Json&)>& wanted) {
    Json found;
    eventually(
        GENEROUS_WAIT,
        [&] {
          const std::vector<Json>& events = bus_.events();
          for (size_t index = since; index < events.size(); ++index) {
            const Json& event = events[index];
            if (event.value("type", "").starts_with("object:state-changed:focused") && event.value("detail1", 0) == 1 &&
                wanted(event)) {
              found = event;
              return true;
            }
          }
          return false;
        },
        50ms);
    return found;
  }

  // Presses a key of the window's menus, once the menu has taken the one before: true once the
  // focus has moved to an object of the kind `role` off the page, as the menus move it.
  bool pressMenuKey(const std::vector<std::string>& keys, const std::string& role) {
    const size_t since = bus_.events().size();
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    if (tool(argv) != 0) return false;
    const Json event = focusEventAfter(since, [&](const Json& seen) {
      return seen.value("role", "") == role && !seen.value("inPage", false);
    });
    if (!event.is_object()) {
      const std::vector<Json>& events = bus_.events();
      const Json told(std::vector<Json>(events.begin() + static_cast<std::ptrdiff_t>(since), events.end()));
      ADD_FAILURE() << "the menus did not take " << ::testing::PrintToString(keys) << "; the bus told of "
                    << told.dump();
    }
    return event.is_object();
  }

  std::string wizardRecord() const { return readFile(home_ + "/.qvor-core/wizard-ui.json"); }

  // Waits until the page has recorded the screen kind, noting every record it saw on the way, and
  // takes a screenshot of the screen once it has been drawn: once it shows what `drawn` looks for,
  // by default a painted page that no longer shows the screen before.
  std::optional<Screenshot> waitForScreen(const std::string& kind, std::chrono::milliseconds limit = GENEROUS_WAIT,
                                         std::function<bool(const Screenshot&)> drawn = nullptr) {
    if (!drawn) drawn = [this](const Screenshot& shot) { return pagePainted(shot) && differsFromLastScreen(shot); };
    const bool reached = eventually(
        limit,
        [&] {
          const std::string now = wizardRecord();
          if (!now.empty() && (seen_.empty() || seen_.back() != now)) seen_.push_back(now);
          return now == record(kind);
        },
        LOOK_PERIOD);
    EXPECT_TRUE(reached) << "the page did not reach the screen \"" << kind << "\"; it recorded "
                         << ::testing::PrintToString(seen_) << "; the installer wrote: " << readFile(app_.stderrFile);
    if (!reached) return std::nullopt;
    std::optional<Screenshot> shot = settledScreenshot(drawn);
    EXPECT_TRUE(shot.has_value()) << "cannot capture the virtual display";
    if (!shot) return shot;
    shot->writePpm(outputs_ / (std::to_string(++screenshots_) + "-" + kind + ".ppm"));
    EXPECT_TRUE(drawn(*shot)) << "the screen \"" << kind << "\" was recorded but never drawn; screenshot in "
                              << outputs_;
    lastScreen_ = shot;
    return shot;
  }

  bool differsFromLastScreen(const Screenshot& shot) const { return !lastScreen_ || lastScreen_->rgb != shot.rgb; }

  // The screen once the web view has painted what the test expects: two captures in a row that
  // agree and show what `drawn` looks for, which names the screen expected, since any frame of an
  // earlier drawing also agrees with the next while the web view has not painted the new one. The
  // web view paints on its own time, which under load can be seconds after the page has changed.
  std::optional<Screenshot> settledScreenshot(const std::function<bool(const Screenshot&)>& drawn) {
    std::this_thread::sleep_for(800ms);
    std::optional<Screenshot> shot;
    std::optional<Screenshot> previous;
    eventually(
        GENEROUS_WAIT,
        [&] {
          previous = std::move(shot);
          shot = captureScreen(display_.name());
          return shot && drawn(*shot) && previous && previous->rgb == shot->rgb;
        },
        400ms);
    return shot;
  }

  // A state document that says "running" in the phase "tools" for the worker `pid` of this boot.
  void writeRunningStateOf(pid_t pid) const {
    std::string bootTime;
    std::istringstream stat(readFile("/proc/stat"));
    for (std::string line; std::getline(stat, line);) {
      if (line.rfind("btime ", 0) == 0) bootTime = line.substr(6);
    }
    ASSERT_FALSE(bootTime.empty());
    std::ofstream(home_ + "/.qvor-core/state.json")
        << ("{\"schemaVersion\":2,\"status\":\"running\",\"phase\":\"tools\",\"workerPid\":" + std::to_string(pid) +
            ",\"workerBootTime\":" + bootTime + ",\"restoreMode\":\"owner-restore\"}");
  }

  // Whether a menu (a window that bypasses the window manager) is open on the display.
  bool menuOpen() const {
    const std::vector<WindowFacts> windows = listTitledWindows(display_.name());
    return std::any_of(windows.begin(), windows.end(), [](const WindowFacts& window) { return window.popup; });
  }

  // The page's text as a user copies it: a click on the page's margin, select all, copy; then a
  // click that clears the selection again.
  std::string copiedPage() {
    std::string text;
    if (tool({"xdotool", "mousemove", "5", "300", "click", "1", "key", "ctrl+a", "key", "ctrl+c"}) != 0) return text;
    tool({"xclip", "-o", "-selection", "clipboard"}, &text);
    if (tool({"xdotool", "click", "1"}) != 0) return {};
    return text;
  }

  // Whether the page's log holds the run's output up to "line <count>", in order.
  bool logHoldsLines(int count) {
    const std::string text = copiedPage();
    size_t position = text.find("installing tools");
    for (int line = 1; line <= count && position != std::string::npos; ++line) {
      // A copy leaves out the newest line's ending.
      const std::string wanted = "line " + std::to_string(line);
      position = text.find(wanted, position);
      while (position != std::string::npos && position + wanted.size() < text.size() &&
             text[position + wanted.size()] != '\n') {
        position = text.find(wanted, position + 1);
      }
    }
    return position != std::string::npos;
  }

  // Drags the address from a window of its own onto the page with the mouse, as a user drops a file
  // or a link from a file manager or a browser, and waits until that drag has ended.
  void dropOnPage(const std::string& address) {
    const Child source = spawnChild({INSTALLER_DRAG_SOURCE, address}, {{"DISPLAY", display_.name()}, {"NO_AT_BRIDGE", "1"}},
                                    {}, outputs_ / "tools");
    ASSERT_GT(source.pid, 0);
    const bool shown = eventually(GENEROUS_WAIT, [&] {
      const std::vector<WindowFacts> windows = listTitledWindows(display_.name());
      return std::any_of(windows.begin(), windows.end(),
                         [](const WindowFacts& window) { return window.title == "drag source"; });
    });
    if (!shown) stopChild(source.pid);
    ASSERT_TRUE(shown) << "the drag source did not show its window";
    // Past the toolkit's drag threshold in steps, then onto the page.
    ASSERT_EQ(tool({"xdotool", "mousemove", "875", "175", "mousedown", "1"}), 0);
    for (const char* x : {"870", "860", "840", "800", "700", "600", "500", "400"}) {
      ASSERT_EQ(tool({"xdotool", "mousemove", x, "300"}), 0);
    }
    ASSERT_EQ(tool({"xdotool", "mouseup", "1"}), 0);
    const std::optional<int> ended = waitForChild(source.pid, GENEROUS_WAIT);
    if (!ended) stopChild(source.pid);
    ASSERT_TRUE(ended.has_value()) << "the drag of " << address << " did not end";
  }

  std::filesystem::file_time_type recordTime() const {
    std::error_code error;
    return std::filesystem::last_write_time(home_ + "/.qvor-core/wizard-ui.json", error);
  }

  // Lets the stand-in worker take its next step.
  void goAhead(const std::string& step) { tree_.file("records/go-" + step, ""); }

  std::vector<WorkerRun> runs() const { return recordedRuns(records_ + "/runs.txt"); }

  void expectWorkerEnvironment(const WorkerRun& run) const {
    EXPECT_EQ(run.env, (std::map<std::string, std::string>{
                           {"PATH", home_ + "/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin"},
                           {"HOME", home_},
                           {"USER", "ada"},
                           {"SHELL", "/bin/bash"},
                           {"TMPDIR", "/tmp"}}));
  }

  // Starts an install in the scenario "lines" and waits until its first output is in the log pane,
  // whose place on the screen it gives in `log`. From then on expectPageKept says whether the page
  // still holds that run.
  void startRunWithLog(Box* log) {
    launch("lines");
    ASSERT_TRUE(waitForScreen("mode"));
    ASSERT_NO_FATAL_FAILURE(startInstall("Set up this Mac", "Install Tessel Core"));
    goAhead("running");
    ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return logHoldsLines(0); }))
        << "the run's output did not reach the log; the page's text: " << copiedPage();
    const std::optional<Screenshot> running =
        settledScreenshot([](const Screenshot& shot) { return !boxOf(shot, BLOCK_BACKGROUND).empty(); });
    ASSERT_TRUE(running);
    running->writePpm(outputs_ / "running.ppm");
    *log = boxOf(*running, BLOCK_BACKGROUND);
    ASSERT_FALSE(log->empty()) << "no log pane on the screen";
    runRecorded_ = recordTime();
  }

  // The page was replaced if it recorded its screen again (every page records its first screen),
  // and it kept its run if that run's next line still reaches its log, after all the earlier ones.
  bool expectPageKept(const std::string& after) {
    goAhead("line-" + std::to_string(++linesAsked_));
    const bool kept =
        eventually(GENEROUS_WAIT, [&] { return recordTime() != runRecorded_ || logHoldsLines(linesAsked_); });
    EXPECT_TRUE(kept && recordTime() == runRecorded_)
        << "after " << after << " the page was replaced or lost its log; it recorded " << wizardRecord()
        << "; its text: " << copiedPage();
    return kept && recordTime() == runRecorded_;
  }

  // The about box, once it is on the screen.
  std::optional<WindowFacts> aboutBox() const {
    for (const WindowFacts& window : listTitledWindows(display_.name())) {
      if (window.title == "About Tessel Core Installer") return window;
    }
    return std::nullopt;
  }

  VirtualDisplay display_;
  AccessibilityBus bus_;  // after the display, so that it stops first
  TempTree tree_;
  HomeInUserDatabase databaseHome_;  // after the tree, so it is undone first
  std::filesystem::path outputs_;
  std::filesystem::path executable_;
  std::string home_;
  std::map<std::string, std::string> directories_;
  std::map<std::string, std::string> ownEnvironment_;  // this process's values of those variables before
  std::string records_;
  Child app_;
  std::vector<std::string> seen_;
  std::optional<Screenshot> lastScreen_;  // the latest screen that waitForScreen saw drawn
  int screenshots_ = 0;
  std::filesystem::file_time_type runRecorded_;
  int linesAsked_ = 0;
};

TEST_F(InstallerPage, AFreshInstallGoesFromTheModeScreenToCompletion) {
  launch("fresh");
  const auto mode = waitForScreen("mode", GENEROUS_WAIT, headingDrawn);
  ASSERT_TRUE(mode);
  EXPECT_TRUE(headingDrawn(*mode)) << "the heading is not drawn";
  ASSERT_NO_FATAL_FAILURE(startInstall("Set up this Mac", "Install Tessel Core"));
  goAhead("running");
  goAhead("finish");
  ASSERT_TRUE(waitForScreen("complete"));
  goAhead("exit");
  std::this_thread::sleep_for(2s);

  EXPECT_EQ(seen_, (std::vector<std::string>{record("mode"), record("welcome"), record("running"),
                                             record("complete")}));
  EXPECT_EQ(wizardRecord(), record("complete"));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, withRestoreMode("core-stack"));
  expectWorkerEnvironment(all[0]);
}

TEST_F(InstallerPage, ABlockerOpensItsSettingsLinkAndACommandBlockerCopiesItsCommand) {
  launch("blocked");
  ASSERT_TRUE(waitForScreen("mode"));
  ASSERT_NO_FATAL_FAILURE(startInstall("Restore from a backup", "Restore Tessel Core"));
  goAhead("running");
  goAhead("finish");
  const auto blocked = waitForScreen("blocked", GENEROUS_WAIT, blockedHeadlineDrawn);
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blockedHeadlineDrawn(*blocked)) << "the blocked headline is not drawn in red";
  goAhead("exit");

  ASSERT_NO_FATAL_FAILURE(pressButton("Open Software Update"));
  const std::string opened = records_ + "/opened.txt";
  EXPECT_TRUE(eventually(GENEROUS_WAIT, [&] { return !readFile(opened).empty(); }))
      << "the settings link did not reach the system's handler; the installer wrote: " << readFile(app_.stderrFile);
  EXPECT_EQ(readFile(opened), std::string(SETTINGS_LINK) + "\n");

  // The re-scan turns the blocker into one that asks for a command.
  ASSERT_NO_FATAL_FAILURE(pressButton("Check again"));
  ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return runs().size() == 2; })) << "no re-scan ran";
  std::this_thread::sleep_for(2s);
  const std::optional<Screenshot> copyScreen =
      settledScreenshot([&](const Screenshot& shot) { return pagePainted(shot) && differsFromLastScreen(shot); });
  if (copyScreen) copyScreen->writePpm(outputs_ / (std::to_string(++screenshots_) + "-blocked-command.ppm"));
  // "Copy command", after the command's block. On a loaded machine a press now and then leaves the
  // clipboard unwritten (the page shows nothing then, as it should); the press is repeated, and only
  // the bare command counts.
  std::string clipboard;
  bool copied = false;
  for (int attempt = 0; attempt < 3 && !copied; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(pressButton("Copy command"));
    copied = eventually(20s, [&] {
      return tool({"xclip", "-o", "-selection", "clipboard"}, &clipboard) == 0 && clipboard == COPIED_COMMAND;
    });
  }
  EXPECT_TRUE(copied) << "the clipboard holds \"" << clipboard << "\"; xclip said: "
                      << readFile(outputs_ / "tools" / "stderr.txt");

  EXPECT_EQ(seen_, (std::vector<std::string>{record("mode"), record("welcome"), record("running"),
                                             record("blocked")}));
  EXPECT_EQ(wizardRecord(), record("blocked"));
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].args, withRestoreMode("owner-restore"));
  EXPECT_EQ(all[1].args, std::vector<std::string>{"--scan"});
  for (const auto& run : all) expectWorkerEnvironment(run);
}

TEST_F(InstallerPage, AnInterruptedInstallResumesWithTheRecordedRestoreMode) {
  // A worker that is gone: a process that has ended and been reaped, at this boot.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  writeRunningStateOf(gone);
  launch("interrupted");
  ASSERT_TRUE(waitForScreen("interrupted"));
  ASSERT_NO_FATAL_FAILURE(pressButton("Resume install"));
  ASSERT_TRUE(waitForScreen("running"));
  goAhead("running");
  goAhead("finish");
  ASSERT_TRUE(waitForScreen("complete"));
  goAhead("exit");

  // The first record says "mode" whatever the state file says; it may have been replaced by
  // "interrupted" before the first look at the file.
  ASSERT_FALSE(seen_.empty());
  if (seen_.front() == record("mode")) seen_.erase(seen_.begin());
  EXPECT_EQ(seen_, (std::vector<std::string>{record("interrupted"), record("running"), record("complete")}));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, withRestoreMode("owner-restore"));
  expectWorkerEnvironment(all[0]);
}

TEST_F(InstallerPage, AWorkerStartedElsewhereShowsAsRunningWhileAliveAndAsInterruptedOnceItDies) {
  const pid_t parent = getpid();
  const pid_t outside = fork();
  if (outside == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    pause();
    _exit(0);
  }
  ASSERT_GT(outside, 0);
  writeRunningStateOf(outside);
  launch("outside");
  const auto running = waitForScreen("running");
  kill(outside, SIGKILL);
  int status = 0;
  waitpid(outside, &status, 0);
  ASSERT_TRUE(running);
  ASSERT_TRUE(waitForScreen("interrupted"));

  // Until the first liveness answer the page shows "interrupted"; the first look at the file may
  // come after that.
  ASSERT_FALSE(seen_.empty());
  if (seen_.front() == record("mode")) seen_.erase(seen_.begin());
  if (seen_.front() == record("interrupted")) seen_.erase(seen_.begin());
  EXPECT_EQ(seen_, (std::vector<std::string>{record("running"), record("interrupted")}));
  EXPECT_TRUE(runs().empty()) << "the page started a worker of its own";
}

// A test that ends while the install runs, a failed one or one killed outright, ends the installer
// (its parent-death signal), and with it the worker it started.
TEST_F(InstallerPage, TheStandInWorkerEndsWithTheInstallerThatStartedIt) {
  launch("fresh");
  ASSERT_TRUE(waitForScreen("mode"));
  ASSERT_NO_FATAL_FAILURE(startInstall("Set up this Mac", "Install Tessel Core"));
  ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] {
    const std::vector<std::string> workers = recordedWorkers();
    return workers.size() == 1 && isWorker(workers[0]);
  })) << "the installer started no worker";
  kill(app_.pid, SIGKILL);
  ASSERT_TRUE(waitForChild(app_.pid, GENEROUS_WAIT).has_value());
  app_.pid = -1;
  expectWorkersEnded();
}

TEST_F(InstallerPage, NoMenuItemKeyMouseButtonOrDropTakesTheRunOrItsLogFromThePage) {
  Box log;
  ASSERT_NO_FATAL_FAILURE(startRunWithLog(&log));

  // Every item of every menu that a right click opens: on the page's surface, on the log, and on
  // the log's text once it is selected.
  struct Place {
    std::string name;
    int x;
    int y;
    bool selected;
  };
  const std::vector<Place> places{{"the page's margin", 5, 300, false},
                                  {"the log", (log.left + log.right) / 2, log.bottom - 20, false},
                                  {"the selected log", log.left + 30, log.top + 25, true}};
  int menus = 0;
  for (const Place& place : places) {
    for (int choice = 1; choice <= MENU_CHOICES; ++choice) {
      if (place.selected) {
        ASSERT_EQ(tool({"xdotool", "mousemove", "5", "300", "click", "1", "key", "ctrl+a"}), 0);
      }
      ASSERT_EQ(tool({"xdotool", "mousemove", std::to_string(place.x), std::to_string(place.y), "click", "3"}), 0);
      if (!eventually(MENU_WAIT, [&] { return menuOpen(); })) break;
      ++menus;
      // The page's context menus tell the bus nothing of the item chosen. The first Down goes once
      // the menu draws it, which shows that the menu holds the keyboard (a menu is on the screen a
      // moment before); the keys after it reach the menu in the order sent, whatever it draws (a
      // menu of one item draws nothing new for a second Down).
      ASSERT_TRUE(pressKeyUntilRedrawn({"key", "Down"}));
      std::vector<std::string> keys{"xdotool"};
      for (int down = 1; down < choice; ++down) keys.insert(keys.end(), {"key", "Down"});
      keys.insert(keys.end(), {"key", "Return"});
      ASSERT_EQ(tool(keys), 0);
      ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return !menuOpen(); })) << "the menu stayed open";
      if (!expectPageKept("item " + std::to_string(choice) + " of the menu on " + place.name)) return;
    }
  }
  // The selected text has its menu, to copy it.
  EXPECT_GT(menus, 0) << "no menu opened on the selected log";

  ASSERT_EQ(tool({"xdotool", "mousemove", "5", "300", "click", "1"}), 0);
  for (const std::string& key : NAVIGATION_KEYS) ASSERT_EQ(tool({"xdotool", "key", key}), 0) << key;
  for (const std::string& button : NAVIGATION_BUTTONS) {
    ASSERT_EQ(tool({"xdotool", "mousemove", "5", "300", "click", button}), 0) << button;
  }
  expectPageKept("the reload and navigation keys and buttons");

  // A file and a link dropped on the page; the link names a page of the installer's own.
  dropOnPage("file://" + tree_.file("dropped.txt", "a file dropped on the window\n"));
  expectPageKept("a dropped file");
  dropOnPage("tessel://localhost/index.html");
  expectPageKept("a dropped link");

  EXPECT_EQ(wizardRecord(), record("running"));
  EXPECT_EQ(runs().size(), 1u) << "a second run was started";
  goAhead("finish");
  goAhead("exit");
}

// The items of the menu bar, by the menu's place in the bar and the item's place in the menu
// (separators are passed over), save those that take the window away: Hide and Minimize take it
// off the screen, where the page cannot be read, and Quit and Close Window end the installer.
struct MenuBarItem {
  std::string name;
  int menu;
  int item;
  bool opensAboutBox = false;
};
const std::vector<MenuBarItem> MENU_BAR_ITEMS{
    {"Tessel Core Installer > About", 0, 0, true},
    {"Edit > Undo", 2, 0},
    {"Edit > Redo", 2, 1},
    {"Edit > Cut", 2, 2},
    {"Edit > Copy", 2, 3},
    {"Edit > Paste", 2, 4},
    {"Edit > Select All", 2, 5},
    {"View > Toggle Full Screen", 3, 0},
    {"View > Toggle Full Screen, back", 3, 0},
    {"Window > Zoom", 4, 1},
    {"Window > Zoom, back", 4, 1},
    {"Help > About", 5, 0, true},
};

TEST_F(InstallerPage, NoItemOfTheMenuBarTakesTheRunOrItsLogFromThePage) {
  Box log;
  ASSERT_NO_FATAL_FAILURE(startRunWithLog(&log));
  for (const MenuBarItem& item : MENU_BAR_ITEMS) {
    SCOPED_TRACE(item.name);
    // F10 opens the bar's first menu; Right moves on to the next menu, Down to the next item.
    ASSERT_TRUE(pressMenuKey({"mousemove", "5", "300", "key", "F10"}, "menu")) << "F10 opened no menu";
    ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return menuOpen(); })) << "F10 opened no menu";
    for (int step = 0; step < item.menu; ++step) ASSERT_TRUE(pressMenuKey({"key", "Right"}, "menu"));
    for (int step = 0; step <= item.item; ++step) ASSERT_TRUE(pressMenuKey({"key", "Down"}, "menu item"));
    ASSERT_EQ(tool({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return !menuOpen(); })) << "the menu stayed open";
    if (item.opensAboutBox) {
      std::optional<WindowFacts> about;
      ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return (about = aboutBox()).has_value(); }))
          << "the item opened no about box";
      ASSERT_TRUE(requestWindowClose(display_.name(), about->id));
      ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return !aboutBox().has_value(); })) << "the about box stayed open";
    }
    if (!expectPageKept(item.name)) return;
  }

  EXPECT_EQ(wizardRecord(), record("running"));
  EXPECT_EQ(runs().size(), 1u) << "a second run was started";
  goAhead("finish");
  goAhead("exit");
}

TEST_F(InstallerPage, TheHelpMenuOpensTheAboutBoxWithTheProgramsIcon) {
  launch("fresh");
  ASSERT_TRUE(waitForScreen("mode"));
  // F10 opens the menu bar's first menu; Left goes round to the last, "Help"; Down and Return choose
  // its first item.
  ASSERT_TRUE(pressMenuKey({"mousemove", "400", "300", "key", "F10"}, "menu")) << "F10 opened no menu";
  ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return menuOpen(); })) << "F10 opened no menu";
  ASSERT_TRUE(pressMenuKey({"key", "Left"}, "menu"));
  ASSERT_TRUE(pressMenuKey({"key", "Down"}, "menu item"));
  ASSERT_EQ(tool({"xdotool", "key", "Return"}), 0);
  std::optional<WindowFacts> about;
  eventually(GENEROUS_WAIT, [&] { return (about = aboutBox()).has_value(); });
  ASSERT_TRUE(about) << "the Help menu's item opened no about box";
  // The box shows the icon whole, 128 x 128 pixels of its colour, where a missing icon would show
  // the theme's small missing-image mark.
  const auto iconDrawn = [&](const Screenshot& shot) {
    int count = 0;
    for (int y = about->y; y < about->y + about->height && y < shot.height; ++y) {
      for (int x = about->x; x < about->x + about->width && x < shot.width; ++x) count += shot.pixel(x, y) == ICON_COLOUR;
    }
    return count >= 128 * 128;
  };
  const std::optional<Screenshot> shot = settledScreenshot(iconDrawn);
  ASSERT_TRUE(shot);
  shot->writePpm(outputs_ / "about.ppm");
  EXPECT_TRUE(iconDrawn(*shot)) << "the about box does not show the program's icon; screenshot in " << outputs_;
}

}  // namespace
}  // namespace installer::testing
