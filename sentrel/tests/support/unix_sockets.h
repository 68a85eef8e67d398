// Real Unix-domain listeners at a path, for tests of connecting and of what a client does when
// something, or nothing, listens there.
#pragma once

#include <string>

#include "sentrel/platform/unique_fd.h"

namespace sentrel::testing {

// A socket bound at path and listening with the given backlog; with a negative backlog it only
// binds, so that closing it leaves a socket file behind with nobody listening. Throws when the
// path cannot be bound or listened on.
[[nodiscard]] UniqueFd boundSocket(const std::string& path, int backlog);

}  // namespace sentrel::testing
