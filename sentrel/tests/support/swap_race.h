// A user who races root: swaps a directory of a path root is about to use with a symbolic link,
// back and forth, as fast as one process can, and meanwhile tries to read every file that root
// stages in a directory the user can list. For tests that show that no timing lets such a user
// redirect what root copies, or read what root has staged before it was checked.
#pragma once

#include <sys/types.h>

#include <string>

namespace sentrel::testing {

struct SwapRaceCounts {
    int swaps = 0;
    // Names seen in the watched directory, how many of them the user could open, and how many of
    // those held anything but the expected bytes (a copy being written, or another file's).
    int stagedSeen = 0;
    int stagedOpened = 0;
    int stagedReadOtherwise = 0;

    // "1234 swaps, 56 staged files seen, 7 opened, 0 read otherwise", for failure messages.
    [[nodiscard]] std::string describe() const;
};

class SwappingUser {
public:
    // Starts a process as uid:gid (no supplementary groups) that exchanges the names first and
    // second (renameat2 with RENAME_EXCHANGE: each name always exists) in a loop, and after each
    // exchange opens, as that user, every file of watchedDirectory whose name begins with
    // stagedPrefix, reading it whole and comparing it with expectedBytes. Returns once the first
    // exchange is done, or fails the test when none is within a generous wait.
    SwappingUser(uid_t uid, gid_t gid, std::string first, std::string second, std::string watchedDirectory,
                 std::string stagedPrefix, std::string expectedBytes);
    ~SwappingUser();  // stops and reaps a process still running
    SwappingUser(const SwappingUser&) = delete;
    SwappingUser& operator=(const SwappingUser&) = delete;

    // Stops the process and reaps it; what it saw. A process that could not swap (or ended
    // otherwise than by being stopped) fails the test.
    SwapRaceCounts stop();

private:
    struct Board;
    Board* board_ = nullptr;
    pid_t pid_ = -1;
    SwapRaceCounts counts_;
};

}  // namespace sentrel::testing
