// Making the kernel refuse a process new user namespaces, as a machine does that disables them
// for unprivileged users or has reached its limit: for tests of what the broker does without
// them. Needs root (CI runs as root) and a single-threaded caller (a forked child).
#pragma once

#include <functional>
#include <string>

#include "sentrel/tests/support/process.h"

namespace sentrel::testing {

// Moves this process into a user namespace of its own in which it keeps its user and group
// (mapped to themselves) and its capabilities, whose limit on further user namespaces is zero:
// from then on every new user namespace, this process's and its children's, fails (ENOSPC).
// "" on success, otherwise what failed.
[[nodiscard]] std::string refuseNewUserNamespaces();

enum class UserNamespaces { allowed, refused };

// Runs body in a forked child (as runCaptured does) that, as the daemon does, has made itself a
// child subreaper, and whose kernel allows or refuses it new user namespaces; exit status 90
// and the reason when that cannot be arranged.
ProcessResult runAsSubreaper(UserNamespaces namespaces, const std::function<int()>& body);

}  // namespace sentrel::testing
