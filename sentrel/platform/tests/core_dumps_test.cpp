// Keeping secrets out of core dumps and swap: a process without a core limit, and pages the
// kernel marks to be left out of any dump it writes and locks in memory.
#include "sentrel/platform/core_dumps.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sentrel/tests/support/kernel_state.h"
#include "sentrel/tests/support/process.h"

namespace sentrel::platform {
namespace {

// True when address lies in a mapping of this process that core dumps leave out.
bool leftOutOfDumps(const void* address) {
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    for (const auto& [start, end] : testing::rangesLeftOutOfDumps(::getpid())) {
        if (start <= wanted && wanted < end) return true;
    }
    return false;
}

TEST(ExcludedFromDumps, HoldsACopyInPagesThatDumpsLeaveOut) {
    std::optional<ExcludedFromDumps> held = ExcludedFromDumps::copyOf("ops_service_token_VALUE");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->view(), "ops_service_token_VALUE");
    EXPECT_TRUE(leftOutOfDumps(held->data()));

    // A move keeps the very pages; the source holds nothing any more.
    const std::uint8_t* pages = held->data();
    ExcludedFromDumps moved = std::move(*held);
    EXPECT_EQ(moved.data(), pages);
    EXPECT_EQ(held->size(), 0u);
    EXPECT_EQ(held->data(), nullptr);

    moved.wipe();
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(moved.data(), nullptr);
}

// A secret larger than a page spans pages that are all left out.
TEST(ExcludedFromDumps, EveryPageOfALargeSecretIsLeftOut) {
    const std::string secret(3 * 4096 + 17, 'k');
    std::optional<ExcludedFromDumps> held = ExcludedFromDumps::copyOf(secret);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->view(), secret);
    for (std::size_t offset : {std::size_t{0}, secret.size() / 2, secret.size() - 1}) {
        EXPECT_TRUE(leftOutOfDumps(held->data() + offset)) << offset;
    }
}

// The held pages are locked in memory, so that swap never takes them, as far as the process's
// memory-lock limit allows; a limit that refuses it leaves the copy held all the same. Run as
// an unprivileged user, since root's CAP_IPC_LOCK passes any limit.
TEST(ExcludedFromDumps, IsLockedInMemoryWhereTheLimitAllowsAndHeldAnywayWhereItDoesNot) {
    const struct {
        const char* name;
        rlim_t limit;
        bool locked;
    } cases[] = {
        {"a limit of 64 KiB", 64 * 1024, true},
        {"a limit of nothing", 0, false},
    };
    for (const auto& limit : cases) {
        SCOPED_TRACE(limit.name);
        testing::ProcessResult result = testing::runCaptured([&limit] {
            const rlimit memoryLock{limit.limit, limit.limit};
            if (setrlimit(RLIMIT_MEMLOCK, &memoryLock) != 0) return 10;
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 11;
            std::optional<ExcludedFromDumps> held = ExcludedFromDumps::copyOf("ops_service_token_VALUE");
            if (!held || held->view() != "ops_service_token_VALUE") return 12;
            if (held->lockedInMemory() != limit.locked) return 13;
            const auto address = reinterpret_cast<std::uintptr_t>(held->data());
            for (const testing::MemoryMapping& mapping : testing::memoryMappings(getpid())) {
                if (mapping.start <= address && address < mapping.end) {
                    return mapping.hasFlag("lo") == limit.locked && mapping.hasFlag("dd") ? 0 : 14;
                }
            }
            return 15;
        });
        EXPECT_EQ(result.exitCode, 0) << "12: no copy; 13: lockedInMemory() says otherwise; 14: the pages' flags "
                                         "say otherwise; 15: no mapping holds them";
    }
}

// Whatever limits the process started with (here the soft one raised to the hard one), none is
// left, and the hard one cannot be raised again without privilege.
TEST(DisableCoreDumps, LeavesNoCoreLimitSoftOrHard) {
    testing::ProcessResult result = testing::runCaptured([] {
        rlimit raised{};
        if (getrlimit(RLIMIT_CORE, &raised) != 0) return 10;
        raised.rlim_cur = raised.rlim_max;
        if (setrlimit(RLIMIT_CORE, &raised) != 0) return 11;
        disableCoreDumps();
        rlimit now{};
        if (getrlimit(RLIMIT_CORE, &now) != 0) return 12;
        if (now.rlim_cur != 0) return 13;
        if (now.rlim_max != 0) return 14;
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << "13: a soft limit is left; 14: a hard limit is left";
}

}  // namespace
}  // namespace sentrel::platform
