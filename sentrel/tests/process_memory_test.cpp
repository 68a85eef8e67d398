// The search of another process's memory: it finds every copy of a secret, whole, wherever it
// stands (a copy cut by the border between two pieces the search reads, one at either end of a
// mapping), in a mapping far larger than anything the search may hold (a sanitizer's shadow spans
// terabytes, reserved but hardly touched), and it passes over what cannot be read.
#include "sentrel/tests/support/process_memory.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sentrel/platform/unique_fd.h"
#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/tied_children.h"
#include "sentrel/trust/file_protection.h"

namespace sentrel::testing {
namespace {

constexpr std::uintptr_t MIB = std::uintptr_t{1} << 20;
// Reserved, not committed: only the pages written are ever in memory.
constexpr std::uintptr_t RESERVED_BYTES = std::uintptr_t{1} << 40;

// Where, from the start of the reserved mapping, a copy of the secret is written.
struct Placement {
    const char* name;
    std::uintptr_t offset;
};

const std::vector<Placement> PLACEMENTS = {
    {"at the start", 0},
    {"across the border of the first two pieces read", MIB - 10},
    {"just after a page closed to reading", 3 * MIB + 4096},
    {"at the end", RESERVED_BYTES - 64},
};

// A process that holds the placed copies and then sleeps in a read until the test is done.
class SecretHolder {
public:
    explicit SecretHolder(const std::string& secret) {
        int ready[2];
        int done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = forkTiedChild();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            void* reserved = ::mmap(nullptr, RESERVED_BYTES, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (reserved == MAP_FAILED) _exit(10);
            auto* bytes = static_cast<char*>(reserved);
            for (const Placement& placement : PLACEMENTS) {
                std::memcpy(bytes + placement.offset, secret.data(), secret.size());
            }
            // A page no read gets through, in the mapping (which splits it in two there).
            if (::mprotect(bytes + 3 * MIB, 4096, PROT_NONE) != 0) _exit(11);
            const std::string address = std::to_string(reinterpret_cast<std::uintptr_t>(reserved));
            if (!writeAll(address + "\n", ready[1])) _exit(12);
            char byte = 0;
            while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        std::string line;
        char buffer[64];
        ssize_t got = 0;
        while (line.find('\n') == std::string::npos && ((got = ::read(ready[0], buffer, sizeof buffer)) > 0 ||
                                                       (got < 0 && errno == EINTR))) {
            if (got > 0) line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ready[0]);
        if (line.find('\n') != std::string::npos) start_ = std::stoull(line);
    }
    ~SecretHolder() {
        ::close(done_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    SecretHolder(const SecretHolder&) = delete;
    SecretHolder& operator=(const SecretHolder&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The reserved mapping's first address; 0 when the holder could not set up.
    [[nodiscard]] std::uintptr_t start() const { return start_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    std::uintptr_t start_ = 0;
};

TEST(FindSecrets, FindsEveryCopyWholeInAMappingOfATerabyteThatIsHardlyTouched) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    const std::string secret = randomAlphanumeric(40);
    SecretHolder holder(secret);
    ASSERT_NE(holder.start(), 0u) << "the holder could not reserve and fill its mapping";
    const std::vector<SecretRun> runs = findSecrets(holder.pid(), {{"secret", secret}});
    for (const Placement& placement : PLACEMENTS) {
        const std::uintptr_t address = holder.start() + placement.offset;
        int found = 0;
        for (const SecretRun& run : runs) {
            if (run.address == address && run.length == secret.size()) ++found;
        }
        EXPECT_EQ(found, 1) << placement.name << "; found:\n" << describeRuns(runs);
    }
    // Nothing else: no copy counted twice, none in part.
    std::size_t inReserved = 0;
    for (const SecretRun& run : runs) {
        if (run.address >= holder.start() && run.address < holder.start() + RESERVED_BYTES) ++inReserved;
    }
    EXPECT_EQ(inReserved, PLACEMENTS.size()) << describeRuns(runs);
}

}  // namespace
}  // namespace sentrel::testing
