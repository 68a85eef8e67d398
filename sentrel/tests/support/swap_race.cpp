/*
 * Races file swaps against root from a second process. A Board of atomics lives in anonymous
 * shared memory, so counts written by the forked child are visible to the parent. The child drops
 * to the given user, then loops: one RENAME_EXCHANGE, then it tries to open and read every staged
 * name. The constructor returns after the first swap; stop sets the flag, reaps the child and
 * copies the counts out; the destructor kills a child still running and unmaps the board.
 */
#include "sentrel/tests/support/swap_race.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "sentrel/tests/support/deadlines.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/tests/support/tied_children.h"

namespace sentrel::testing {

// What the two processes share: the stop request and the user's counts.
struct SwappingUser::Board {
    // Written only by the parent and polled by the child after each round.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::atomic<int> stagedSeen{0};
    std::atomic<int> stagedOpened{0};
    std::atomic<int> stagedReadOtherwise{0};
};

namespace {

// The file's whole content as the opener may read it, compared with expected.
bool readsAs(int fd, const std::string& expected) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // Reads to end of file, retrying on EINTR; any other error ends the read, so partial
        // contents compare unequal.
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes == expected;
}

}  // namespace

std::string SwapRaceCounts::describe() const {
    return std::to_string(swaps) + " swaps, " + std::to_string(stagedSeen) + " staged files seen, " +
           std::to_string(stagedOpened) + " opened, " + std::to_string(stagedReadOtherwise) + " read otherwise";
}

SwappingUser::SwappingUser(uid_t uid, gid_t gid, std::string first, std::string second, std::string watchedDirectory,
                           std::string stagedPrefix, std::string expectedBytes) {
    // MAP_SHARED with MAP_ANONYMOUS keeps the same pages in parent and child after fork, whereas
    // ordinary memory would be copied.
    void* shared = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    board_ = new (shared) Board;
    pid_ = forkTiedChild();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        // Groups are set before the uid, since after setresuid the process could no longer change
        // them; exit 120 keeps this failure apart from a failed swap (1).
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(120);
        // The child ties itself to the parent again after the credential change and exits with
        // PARENT_ALREADY_GONE when it cannot.
        if (!tieAgain()) _exit(PARENT_ALREADY_GONE);
        while (!board_->stop.load()) {
            // Exit code 1 is what stop reports as "a swap failed".
            if (renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) _exit(1);
            board_->swaps.fetch_add(1);
            for (const std::string& name : namesStartingWith(watchedDirectory, stagedPrefix)) {
                board_->stagedSeen.fetch_add(1);
                // O_NONBLOCK keeps a name that is a FIFO from holding the loop at open.
                const int fd = open((watchedDirectory + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                // A name that cannot be opened is counted as seen only.
                if (fd < 0) continue;
                board_->stagedOpened.fetch_add(1);
                if (!readsAs(fd, expectedBytes)) board_->stagedReadOtherwise.fetch_add(1);
                close(fd);
            }
        }
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS_WAIT;
    while (board_->swaps.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child already gone is reaped and pid_ cleared; the constructor then returns without
        // throwing, and stop and the destructor skip that child.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "the swapping user ended before its first swap, status " << status;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (board_->swaps.load() == 0) ADD_FAILURE() << "the swapping user made no swap within the wait";
}

SwapRaceCounts SwappingUser::stop() {
    if (pid_ > 0) {
        board_->stop.store(true);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // Only exit 0, reached through the stop flag, counts as a clean end.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "the swapping user ended with status " << status
                          << (WIFEXITED(status) && WEXITSTATUS(status) == 1 ? " (a swap failed)" : "");
        }
    }
    if (board_ != nullptr) {
        counts_ = {board_->swaps.load(), board_->stagedSeen.load(), board_->stagedOpened.load(),
                   board_->stagedReadOtherwise.load()};
    }
    // Later calls skip reaping, since pid_ is -1, and read the same counts again.
    return counts_;
}

SwappingUser::~SwappingUser() {
    if (pid_ > 0) {
        // SIGKILL ends a child whose stop was never called, before the board is unmapped.
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (board_ != nullptr) munmap(board_, sizeof(Board));
}

}  // namespace sentrel::testing
