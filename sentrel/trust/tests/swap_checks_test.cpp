// Each check that the object opened is the object the first lstat saw, shown by a swap at that
// very moment: right after the lstat, an equally acceptable object is renamed into the path.
// Only the identity comparison can tell, so the check refuses; once the swap is over, the same
// check accepts what now lies there.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/tests/support/fixtures.h"
#include "sentrel/tests/support/root_owned_tree.h"
#include "sentrel/trust/file_protection.h"
#include "sentrel/trust/policy.h"
#include "sentrel/trust/policy_update.h"
#include "sentrel/trust/protected_file.h"
#include "sentrel/trust/root_owned.h"
#include "sentrel/trust/sealed_store.h"
#include "sentrel/trust/system_calls.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

const std::string POLICY = R"({"_schema":"sentrel-policy.v1","vault":"v","field":"f","items":["kept"]})";
const std::string OTHER_POLICY = R"({"_schema":"sentrel-policy.v1","vault":"w","field":"f","items":["other"]})";

// What the swap renames, in order: from, to.
using Renames = std::vector<std::pair<std::string, std::string>>;

// A file's swap: the replacement renamed over it.
Renames fileSwap(const std::string& replacement, const std::string& path) { return {{replacement, path}}; }

// A directory's swap: it is moved aside and the replacement takes its name.
Renames directorySwap(const std::string& replacement, const std::string& path) {
    return {{path, path + ".aside"}, {replacement, path}};
}

struct SwapCase {
    const char* name;
    // Lays out the object and its replacement in a ready tree; gives the swap.
    std::function<Renames(RootOwnedTree&)> arrange;
    // Whether the first lstat of the check comes after those of the policy-directory chain.
    bool afterPolicyDirectoryChain;
    // Runs the check; its outcome as text.
    std::function<std::string()> check;
    const char* refused;
    const char* accepted;
};

void PrintTo(const SwapCase& row, std::ostream* out) { *out << row.name; }

std::string inspectionText(const OpBinaryInspection& inspection) {
    return std::string(opBinaryStateText(inspection.state));
}

std::string storeReadText() {
    try {
        (void)readProtectedMasterFile(config.MASTER_ENC);
        return "read";
    } catch (const SentrelStoreError& error) {
        return error.what();
    }
}

const SwapCase SWAP_CASES[] = {
    {"frozen_copy_inspection",
     [](RootOwnedTree&) {
         install(SIGNED_OP, config.FROZEN_OP_PATH);
         install(SIGNED_OP, config.FROZEN_OP_PATH + ".other");
         return fileSwap(config.FROZEN_OP_PATH + ".other", config.FROZEN_OP_PATH);
     },
     false, [] { return inspectionText(inspectExecutable(config.FROZEN_OP_PATH, std::nullopt, true)); }, "changed",
     "ready"},
    {"root_owned_directory",
     [](RootOwnedTree& tree) {
         makeDirectory(tree.frozenDirectory() + ".other", 0755);
         return directorySwap(tree.frozenDirectory() + ".other", tree.frozenDirectory());
     },
     false,
     [] {
         auto failure = protectedDirectoryFailure(splitPath(config.FROZEN_OP_PATH).directory);
         return failure ? std::string(opBinaryStateText(*failure)) : std::string("protected");
     },
     "directory_not_directory", "protected"},
    {"protected_policy_read",
     [](RootOwnedTree& tree) {
         tree.writePolicy(POLICY);
         writeFile(tree.inPolicyDirectory("other.json"), OTHER_POLICY, 0644);
         return fileSwap(tree.inPolicyDirectory("other.json"), tree.policyPath());
     },
     false, [] { return std::string(policyStateText(loadPolicy().state())); }, "policy_unreadable", "valid"},
    {"policy_update_directory",
     [](RootOwnedTree& tree) {
         tree.writePolicy(POLICY);
         const std::string replacement = tree.policyDirectory() + ".other";
         makeDirectory(replacement, 0755);
         writeFile(replacement + "/policy.json", OTHER_POLICY, 0644);
         return directorySwap(replacement, tree.policyDirectory());
     },
     true, [] { return atomicAllowItem("new").reason; }, "policy_directory_unprotected", "item_allowed"},
    {"sealed_store_read",
     [](RootOwnedTree&) {
         std::filesystem::create_directories(config.SECRETS_DIR);
         writeFile(config.MASTER_ENC, std::string(64, 'a'), 0600);
         writeFile(config.MASTER_ENC + ".other", std::string(64, 'b'), 0600);
         return fileSwap(config.MASTER_ENC + ".other", config.MASTER_ENC);
     },
     false, storeReadText, "storeUnprotected", "read"},
};

class SwapAfterTheFirstLstat : public ::testing::TestWithParam<SwapCase> {
protected:
    void TearDown() override { testing_hooks::resetSystemCalls(); }
};

TEST_P(SwapAfterTheFirstLstat, IsRefusedThoughTheReplacementWouldPass) {
    ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT;
    const SwapCase& row = GetParam();
    RootOwnedTree tree;
    tree.makeManagedDirectories();
    trustTestAnchor();
    const Renames swap = row.arrange(tree);

    testing_hooks::resetSystemCalls();
    int firstLstat = 1;
    if (row.afterPolicyDirectoryChain) {
        ASSERT_TRUE(policyDirectoriesAreProtected());
        firstLstat += testing_hooks::systemCallCount(SystemCall::lstat);
    }
    bool swapped = false;
    testing_hooks::afterSystemCall(SystemCall::lstat, firstLstat, [&] {
        for (const auto& [from, to] : swap) ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " to " << to;
        swapped = true;
    });
    EXPECT_EQ(row.check(), row.refused);
    EXPECT_TRUE(swapped);
    testing_hooks::resetSystemCalls();
    EXPECT_EQ(row.check(), row.accepted) << "what was swapped in would pass on its own";
}

INSTANTIATE_TEST_SUITE_P(Checks, SwapAfterTheFirstLstat, ::testing::ValuesIn(SWAP_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sentrel
