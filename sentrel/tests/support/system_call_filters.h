// Seccomp filters that make one system call fail as it does on another kernel, for tests. A
// filter binds the thread that installs it and everything that thread starts from then on, and is
// never lifted: install one in a child, as a step of its preparation (ChildOptions::prepare).
#pragma once

#include <functional>
#include <string>

namespace sentrel::testing {

// SO_PEERPIDFD, the option that names a socket peer's process (Linux 6.5 or later): the kernel's
// number, since Debian 12's headers predate it.
inline constexpr int SOCKET_PEER_PROCESS_OPTION = 77;

// From now on, in this thread and what it starts, the system call numbered call (SYS_...) fails
// with error. False when the filter cannot be installed.
[[nodiscard]] bool refuseSystemCall(long call, int error);

// A prepare step after which getsockopt at level for option fails with error, while every other
// socket option and system call goes on as before. Its result is "" once the filter is in place.
[[nodiscard]] std::function<std::string()> refuseSocketOption(int level, int option, int error);

// A prepare step that runs first, then (when first succeeded) second.
[[nodiscard]] std::function<std::string()> preparedInTurn(std::function<std::string()> first,
                                                          std::function<std::string()> second);

}  // namespace sentrel::testing
