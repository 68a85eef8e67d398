// The shell's services: its built-in path service, and the two that start-up registers, the
// shell-command service (start the scoped command, open an allowed link) and the file service (read
// and write text files within the scopes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "installer/host/shell_bridge.h"

namespace installer::shell {

// Hands a link to the system's default handler for its scheme; returns the failure, or nothing.
using LinkLauncher = std::function<std::optional<std::string>(const std::string& link)>;

// The shell-command service with its defaults. Its set-up compiles "^" + the "open" setting + "$"
// into the link opener's check; a setting that does not compile fails the set-up.
[[nodiscard]] std::unique_ptr<Service> createShellCommandService();
// The same, with the system opener replaced (tests watch what would have been opened).
[[nodiscard]] std::unique_ptr<Service> createShellCommandService(LinkLauncher launcher);

// The file service with its defaults.
[[nodiscard]] std::unique_ptr<Service> createFileService();

// The built-in path service: the home directory and the joining of path parts.
[[nodiscard]] std::unique_ptr<Service> createPathService();

}  // namespace installer::shell
