// The web-view application shell that the installer is built on: a builder with defaults, services
// registered in order, one command handler for every page call that names no service, and
// build-and-run, which opens the configured window on the embedded page and runs the event loop on
// the calling thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installer/host/shell_bridge.h"

namespace installer {
struct ApplicationContext;
}

namespace installer::shell {

// The exit status of every fatal error of start-up and of the running shell.
inline constexpr int FATAL_EXIT_STATUS = 101;

struct RunOutcome {
  bool built = false;  // false: building failed, see error
  int exitCode = 0;    // the event loop's exit code, once it has run and ended
  std::string error;   // the shell's description of a build failure
};

class Builder {
 public:
  // No menu set, so the default application menu is installed; no setup hook, no service
  // registered, no command handler (every host command is then not found).
  [[nodiscard]] static Builder withDefaults();

  Builder& registerService(std::unique_ptr<Service> service);
  Builder& setCommandHandler(CommandHandler handler);

  // Initialises the toolkit, installs the default menu bar, sets up the built-in services and then
  // the registered ones in registration order, creates the configured window on the start page and
  // runs the event loop. Returns when building fails or once the loop has ended.
  [[nodiscard]] RunOutcome buildAndRun(ApplicationContext context) &&;

 private:
  Builder() = default;
  std::vector<std::unique_ptr<Service>> services_;
  CommandHandler commandHandler_;
};

}  // namespace installer::shell
