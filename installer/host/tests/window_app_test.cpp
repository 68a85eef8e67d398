// The installer executable itself in a real window on a private Xvfb display.
#include "installer/host/tests/temp_tree.h"
#include "installer/host/tests/temporary_home.h"
#include "installer/host/tests/user_directories.h"
#include "shell_fixtures/x_display.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <chrono>
#include <thread>

namespace installer::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* WINDOW_TITLE = "Tessel Core Installer";
constexpr std::uint32_t PAGE_BACKGROUND = 0x0d1b1e;
constexpr std::uint32_t HEADING_GOLD = 0xc9a227;

// One directory per test name under INSTALLER_TEST_OUTPUT_DIR. It is not inside the temporary
// tree, so screenshots and the installer's output files are still there after the test ends.
std::filesystem::path outputDirectory(const std::string& name) {
  const std::filesystem::path directory = std::filesystem::path(INSTALLER_TEST_OUTPUT_DIR) / name;
  std::filesystem::create_directories(directory);
  return directory;
}

// Counts the pixels in the half-open rectangle from (x0, y0) up to (x1, y1), clipped to the
// screenshot. For example, x1 = 760 on a screen 640 wide counts only columns 0 to 639.
int countPixels(const Screenshot& shot, std::uint32_t colour, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = y0; y < y1 && y < shot.height; ++y) {
    for (int x = x0; x < x1 && x < shot.width; ++x) count += shot.pixel(x, y) == colour;
  }
  return count;
}

// Each test gets its own display, tree, home in the user database and running installer. Members
// are destroyed in reverse order, so the display goes last, after TearDown has stopped the child.
class InstallerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = display_.start();
    ASSERT_TRUE(failure.empty()) << "cannot start a virtual display for the window test: " << failure;
    auto environment = webViewTestEnvironment();
    environment["DISPLAY"] = display_.name();
    const std::string home = tree_.directory("home");
    // std::map::merge keeps any key that is already present, so a HOME or XDG value set by
    // webViewTestEnvironment wins over these.
    environment.merge(userDirectories(tree_.root(), home));
    // The page reads and writes under the home of the user database; keep it off the real one.
    const std::string homeFailure = databaseHome_.use(home, tree_.directory("database"));
    ASSERT_TRUE(homeFailure.empty()) << homeFailure;
    outputs_ = outputDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app_ = spawnChild({INSTALLER_EXECUTABLE}, environment, {"WAYLAND_DISPLAY"}, outputs_);
    ASSERT_GT(app_.pid, 0);
  }

  // A test that has already waited for the installer sets the pid to -1 first.
  void TearDown() override { stopChild(app_.pid); }

  VirtualDisplay display_;
  TempTree tree_;
  HomeInUserDatabase databaseHome_;  // after the tree, so it is undone first
  std::filesystem::path outputs_;
  Child app_;
};

TEST_F(InstallerWindow, OpensOneWindowOfTheConfiguredSizeTitleAndIcon) {
  std::vector<WindowFacts> windows;
  // Polls until at least one titled window exists; if none appears, the installer's stderr file
  // explains why.
  const bool shown = eventually(GENEROUS_WAIT, [&] {
    windows = listTitledWindows(display_.name());
    return !windows.empty();
  });
  ASSERT_TRUE(shown) << "no window appeared; the installer wrote: " << readFile(app_.stderrFile);
  // Waits and lists the windows again, so that a second window appearing shortly after the first
  // still fails the count of one.
  std::this_thread::sleep_for(500ms);
  windows = listTitledWindows(display_.name());
  ASSERT_EQ(windows.size(), 1u);
  const WindowFacts& window = windows.front();
  EXPECT_EQ(window.title, WINDOW_TITLE);
  EXPECT_EQ(window.width, 760);
  EXPECT_EQ(window.height, 560);

  // _NET_WM_ICON: width, height, then one ARGB value per pixel.
  ASSERT_GE(window.icon.size(), 2u + 128u * 128u);
  EXPECT_EQ(window.icon[0], 128u);
  EXPECT_EQ(window.icon[1], 128u);
  size_t wrongPixels = 0;
  // Counts icon elements that differ from opaque (26, 58, 64). The mask compares only the low 32
  // bits of each element, which hold the ARGB value.
  for (size_t index = 2; index < 2 + 128 * 128; ++index) wrongPixels += (window.icon[index] & 0xffffffffu) != 0xff1a3a40u;
  EXPECT_EQ(wrongPixels, 0u) << "the icon is not the uniform opaque (26, 58, 64) square";
}

TEST_F(InstallerWindow, IgnoresSigpipeSoThatAWriteToAGoneReaderFailsInstead) {
  ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return !listTitledWindows(display_.name()).empty(); }))
      << "no window appeared; the installer wrote: " << readFile(app_.stderrFile);
  const std::string status = readFile("/proc/" + std::to_string(app_.pid) + "/status");
  const size_t line = status.find("SigIgn:");
  ASSERT_NE(line, std::string::npos);
  // SigIgn is a hexadecimal mask in which signal n sets bit n - 1. The text after the 7 characters
  // of "SigIgn:" up to the line's end is parsed, and stoull skips the leading whitespace. For
  // example, SIGPIPE = 13 tests bit 12, which is 0x1000.
  const unsigned long long ignored = std::stoull(status.substr(line + 7, status.find('\n', line) - line - 7), nullptr, 16);
  EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(InstallerWindow, DrawsThePageWithItsStyleSheetAndHeading) {
  ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] { return !listTitledWindows(display_.name()).empty(); }))
      << "no window appeared; the installer wrote: " << readFile(app_.stderrFile);
  // The window sits at the screen's origin (no window manager runs). The heading is drawn by the
  // module script, so gold pixels prove that the script ran under the policy, and the background
  // that the style sheet (admitted by its nonce) applied.
  std::optional<Screenshot> shot;
  // Captures repeatedly until more than 50 gold pixels lie in the top 200 rows and (700, 500)
  // shows the background. shot keeps the last capture even if the wait fails, so it can still be
  // saved and checked.
  const bool drawn = eventually(GENEROUS_WAIT, [&] {
    shot = captureScreen(display_.name());
    return shot && countPixels(*shot, HEADING_GOLD, 0, 0, 760, 200) > 50 &&
           shot->pixel(700, 500) == PAGE_BACKGROUND;
  });
  if (shot) shot->writePpm(outputs_ / "screenshot.ppm");
  ASSERT_TRUE(shot.has_value()) << "cannot capture the virtual display";
  EXPECT_TRUE(drawn) << "page not drawn as expected; screenshot in " << outputs_
                     << "; the installer wrote: " << readFile(app_.stderrFile);
  EXPECT_EQ(shot->pixel(700, 500), PAGE_BACKGROUND);
  EXPECT_EQ(shot->pixel(20, 300), PAGE_BACKGROUND);
  EXPECT_GT(countPixels(*shot, HEADING_GOLD, 0, 0, 760, 200), 50);
  // Nothing of the page falls outside the window.
  EXPECT_EQ(countPixels(*shot, PAGE_BACKGROUND, 760, 0, shot->width, shot->height), 0);
}

TEST_F(InstallerWindow, ClosingTheWindowEndsTheProcessWithTheLoopsExitCode) {
  std::vector<WindowFacts> windows;
  ASSERT_TRUE(eventually(GENEROUS_WAIT, [&] {
    windows = listTitledWindows(display_.name());
    return !windows.empty();
  })) << "no window appeared; the installer wrote: " << readFile(app_.stderrFile);
  ASSERT_TRUE(requestWindowClose(display_.name(), windows.front().id));
  const std::optional<int> status = waitForChild(app_.pid, GENEROUS_WAIT);
  ASSERT_TRUE(status.has_value()) << "the installer kept running after its window was closed";
  // The process has already been waited for, so TearDown must not stop it again.
  app_.pid = -1;
  ASSERT_TRUE(WIFEXITED(*status)) << "the installer did not exit normally, status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << readFile(app_.stderrFile);
}

// Runs without the fixture: both display variables are named for spawnChild and no home in the
// user database is set.
TEST(InstallerWithoutDisplay, ExitsWith101AndSaysWhy) {
  TempTree scratch;
  auto environment = webViewTestEnvironment();
  environment.merge(userDirectories(scratch.root(), scratch.directory("home")));
  const Child app = spawnChild({INSTALLER_EXECUTABLE}, environment, {"DISPLAY", "WAYLAND_DISPLAY"}, scratch.root());
  ASSERT_GT(app.pid, 0);
  const std::optional<int> status = waitForChild(app.pid, GENEROUS_WAIT);
  // If the installer is still running after the wait, it is stopped before the assertion ends the
  // test, so it does not outlive the test.
  if (!status) stopChild(app.pid);
  ASSERT_TRUE(status.has_value()) << "the installer kept running without a display";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  const std::string errors = readFile(app.stderrFile);
  EXPECT_NE(errors.find("error while running Tessel Core Installer: "), std::string::npos) << errors;
}

}  // namespace
}  // namespace installer::testing
