// Ending a bound child (process_start.h) together with every process it started, as far as its
// confinement lets this process reach them.
#pragma once

#include <sys/types.h>

#include <vector>

#include "sentrel/platform/process_start.h"

namespace sentrel::platform {

// Makes this process a child subreaper: a descendant whose parent ends is reparented here
// instead of to the system's init, where endOrphansOfRun finds it. Only an ownSession child's
// run needs it. It lasts for the process's life and no child inherits it; false when the kernel
// refuses (it has had it since Linux 3.4).
[[nodiscard]] bool becomeChildSubreaper();

// SIGTERM to the child's process group, the child included. The kernel drops a signal that the
// first process of a PID namespace neither handles nor ignores, where it would end any other
// process at once: such a child gets SIGKILL instead, which ends it as that SIGTERM would have,
// at once and without running any code of its own. (One that installs or removes a handler at
// that very moment may get SIGKILL, or nothing, where SIGTERM would have done otherwise.) Call
// it only while the child is not yet reaped, so that its pid and group ID name no other process.
void askChildTreeToEnd(const BoundChild& child);

// SIGKILL to the child's process group and to the child. In its own PID namespace, the end of
// the child ends everything else; in its own session, whatever left the group is left to
// endOrphansOfRun. Call it only while the child is not yet reaped.
void killChildTree(const BoundChild& child);

// Once the child has been reaped: for an ownSession child, kills (SIGKILL) and reaps every child
// of this process but those it had before the run, over and over until none is left, so that
// what an orphan had started, reparented here in turn when it is killed, goes as well. These
// are the run's orphans, which reach this process while it is a child subreaper and otherwise
// go to an ancestor out of its reach. Waits for each one killed. Nothing to do for a child in its
// own PID namespace, whose processes all ended before its own end was reported.
void endOrphansOfRun(const BoundChild& child);

// The pids of this process's children (zombies included), from /proc.
[[nodiscard]] std::vector<pid_t> childrenOfThisProcess();

}  // namespace sentrel::platform
