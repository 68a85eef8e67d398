// The accessibility bus for a real-window test, started by the test as its display is: a D-Bus
// session bus on a socket in the test's tree (never the user's), the AT-SPI bus launcher and
// registry from at-spi2-core, and a listener of its own process (bus_listener.py beside the
// drivers) that records the bus's events and answers questions about the focused object. The
// window runs in the test's process, so nothing here waits for the listener while the window
// runs: requests go out at once and their answers are collected as they arrive.
//
// Every process started here leads or joins one process group, gets SIGKILL when the test's
// thread that started it ends (a test killed outright included), with a watchman in the group
// that then kills the whole group (the processes those children start as well), and the group is
// killed and the children reaped when the bus stops, on every path out of the test.
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace installer::testing {

class AccessibilityBus {
 public:
  AccessibilityBus() = default;
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;
  ~AccessibilityBus() { stop(); }

  // Starts the buses for the display and the listener, with their files below `directory` (which
  // must be short enough for a socket's path) and their logs in `logs`; empty once the listener
  // listens, else what did not start. Sets this process's environment for the window: the session
  // bus, the runtime directory, the toolkit's accessibility bridge on.
  [[nodiscard]] std::string start(const std::filesystem::path& directory, const std::filesystem::path& logs,
                                  const std::string& display, const std::filesystem::path& listener);
  void stop();

  // Sends a request to the listener without waiting; its id, for answer().
  int ask(nlohmann::json request);
  // The answer to the request with this id once it has come, and the events so far; both read
  // what the listener has written without waiting for more.
  [[nodiscard]] std::optional<nlohmann::json> answer(int id);
  [[nodiscard]] const std::vector<nlohmann::json>& events();
  // Whether the listener still runs; what it wrote on standard error otherwise.
  [[nodiscard]] std::string listenerTrouble();

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
              const std::string& logName, int* input = nullptr, int* output = nullptr, int deathSignal = SIGKILL);
  void collect();

  std::filesystem::path logs_;
  pid_t group_ = 0;
  std::vector<pid_t> children_;
  pid_t listener_ = -1;
  bool listening_ = false;
  unsigned watch_ = 0;
  int requests_ = -1;
  int replies_ = -1;
  std::string pending_;
  int nextId_ = 1;
  std::vector<nlohmann::json> events_;
  std::map<int, nlohmann::json> answers_;
};

}  // namespace installer::testing
