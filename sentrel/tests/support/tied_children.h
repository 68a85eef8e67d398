// Children that end with the test that started them. A test can end in ways no destructor sees
// (an abort, a sanitizer's report, a signal), and a child left running holds whatever it
// inherited (the test runner's output pipe, which keeps the runner waiting) and whatever it
// serves. Every test and support helper that forks goes through here.
//
// The kernel kills a tied child (SIGKILL) when the thread that forked it ends, so a child must be
// forked by a thread that lives as long as the child should (the test's own thread). The tie
// binds one process: what the child starts in turn is the child's to bind. It is lost when the
// child changes its user or group IDs (tieAgain restores it) and when it executes a set-user-ID
// or file-capability program, which the kernel does not let a parent's death signal reach.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace sentrel::testing {

// The exit status of a tied child that found its parent already gone (nobody reads it).
inline constexpr int PARENT_ALREADY_GONE = 124;

// fork(2), with buffered output flushed first so the child does not print it twice; in the
// child, tied to this process before fork returns there. -1 when fork fails (errno says why).
[[nodiscard]] pid_t forkTiedChild();

// The tie, for a child forked another way (forkpty): call it first in the child, with the pid its
// parent had before the fork. A parent that ended before the tie took hold ends the child here.
void tieToParent(pid_t parent);

// The tie again, after the tied child changed its user or group IDs (which clears it); false
// when the parent ended meanwhile, or when the child was not tied.
[[nodiscard]] bool tieAgain();

// For tests of the tie: what a start step started in a stand-in for a test process.
struct StartedChild {
    pid_t pid = -1;
    std::string leftTree;  // a temporary tree the stand-in leaves behind ("" for none)
};

// How that child fared once the stand-in had aborted.
struct AfterAbort {
    std::string problem;  // why nothing could be watched ("" when the child was)
    bool ended = false;   // whether it ended within the limit (a child still running is then killed)
};

// Runs start in a stand-in for a test process (itself a tied child of this one), then aborts the
// stand-in, as a failed check of a sanitizer ends a test, with none of its destructors run; says
// whether the child start started, which must still be running at the abort, ended within
// limit. The stand-in's tree is removed.
[[nodiscard]] AfterAbort childAfterItsParentAborts(const std::function<StartedChild()>& start,
                                                   std::chrono::milliseconds limit);

}  // namespace sentrel::testing
