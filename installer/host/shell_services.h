// The shell's services: its built-in path service, and the two that start-up registers, the
// shell-command service (start the scoped command, open an allowed link) and the file service (read
// and write text files within the scopes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer/host/shell_bridge.h"

namespace installer::shell {

// Hands a link to the system's default handler for its scheme; returns the failure, or nothing.
using LinkLauncher = std::function<std::optional<std::string>(const std::string& link)>;

// The shell-command service with its defaults. Its set-up compiles "^" + the "open" setting + "$"
// into the link opener's check; a setting that does not compile fails the set-up.
[[nodiscard]] std::unique_ptr<Service> createShellCommandService();
// The same, with the system opener replaced (tests watch what would have been opened).
[[nodiscard]] std::unique_ptr<Service> createShellCommandService(LinkLauncher launcher);

// The worker's environment as the host builds it from the home directory (the user database's, as
// the path service gives it to the page): PATH with ~/.local/bin first, HOME, USER as the home's
// last non-empty component ("user" when it has none), SHELL and TMPDIR. A start request may set
// these variables only to these values: a page that could choose PATH would choose the programs
// the worker runs.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> workerEnvironment(const std::string& home);

// The file service with its defaults.
[[nodiscard]] std::unique_ptr<Service> createFileService();

// The built-in path service: the home directory and the joining of path parts.
[[nodiscard]] std::unique_ptr<Service> createPathService();

}  // namespace installer::shell
