// Keeping secrets out of core dumps: a process without a core limit, and pages the kernel marks
// to be left out of any dump it writes.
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
