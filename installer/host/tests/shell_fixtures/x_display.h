// Test support for the shell's real-window tests: a private Xvfb display started on a free display
// number, what the X server knows about a top-level window, screenshots, and child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace installer::testing {

// An Xvfb server of its own for one test. start() fails with a message when Xvfb cannot be run.
class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  // Starts Xvfb with a 1024 x 768 screen of 24-bit colour; empty on success, else why not.
  [[nodiscard]] std::string start();
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct WindowFacts {
  unsigned long id = 0;
  std::string title;         // _NET_WM_NAME, else WM_NAME
  int x = 0;                 // on the screen: no window manager runs to reparent it
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
  bool popup = false;        // override-redirect: a menu, not a window of its own
  std::vector<unsigned long> icon;  // _NET_WM_ICON as stored: width, height, ARGB pixels, ...
};

// The top-level windows that are mapped and carry a title: what a user sees on the screen.
[[nodiscard]] std::vector<WindowFacts> listTitledWindows(const std::string& display);

// Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW); false
// when the display cannot be reached.
[[nodiscard]] bool requestWindowClose(const std::string& display, unsigned long window);

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel

  [[nodiscard]] std::uint32_t pixel(int x, int y) const;  // 0xRRGGBB
  void writePpm(const std::filesystem::path& file) const;
};

[[nodiscard]] std::optional<Screenshot> captureScreen(const std::string& display);

// A child process with its standard output and standard error captured to files.
struct Child {
  pid_t pid = -1;
  std::filesystem::path stdoutFile;
  std::filesystem::path stderrFile;
};

[[nodiscard]] Child spawnChild(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& setEnvironment,
                               const std::vector<std::string>& unsetEnvironment,
                               const std::filesystem::path& outputDirectory);

// Waits for the child; nothing when it did not end within the timeout. Otherwise the raw status.
[[nodiscard]] std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds timeout);
void stopChild(pid_t pid);

[[nodiscard]] std::string readFile(const std::filesystem::path& file);

// How long a window test waits for something it needs (a display, a window, a drawing, a tool's
// exit): generous, because a loaded machine can take a minute to start a web view, and free on a
// quiet one, because every wait ends as soon as its condition holds.
inline constexpr std::chrono::seconds GENEROUS_WAIT{120};

// Polls until the predicate holds or the time is up; the predicate's last answer.
template <typename Predicate>
bool eventually(std::chrono::milliseconds limit, Predicate predicate,
                std::chrono::milliseconds period = std::chrono::milliseconds(200)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(period);
  }
  return predicate();
}

// Environment for the window in tests: X11 on the private display, and no accessibility bus (none
// runs in a test, and looking for it only slows the start).
[[nodiscard]] std::map<std::string, std::string> webViewTestEnvironment();

}  // namespace installer::testing
