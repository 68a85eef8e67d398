// The broker's state: locked at start, unlocked only with the right password beside a ready op
// copy, and an op copy that was not ready at start refused until the daemon restarts.
#include "sentrel/daemon/broker.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "sentrel/tests/support/served_tree.h"
#include "sentrel/trust/sealed_store.h"

namespace sentrel {
namespace {

using namespace sentrel::testing;

// The token the stand-in op was last given, which is the token the broker holds.
std::string tokenSeenByOp(Broker& broker, ServedTree& served) {
    PolicyLoadResult loaded = loadPolicy();
    EXPECT_TRUE(loaded.policy().has_value());
    (void)broker.getItem("db", *loaded.policy());
    return served.opRuns().back()["environment"]["OP_SERVICE_ACCOUNT_TOKEN"].get<std::string>();
}

class BrokerState : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runningAsRoot()) << NEEDS_ROOT; }
};

TEST_F(BrokerState, StartsLockedWithNothingCountedAndRelockingALockedBrokerChangesNothing) {
    ServedTree served;
    Broker broker;
    EXPECT_TRUE(broker.isLocked());
    EXPECT_EQ(broker.counters(), (BrokerCounters{0, 0}));
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::ready);
    broker.relock();
    EXPECT_TRUE(broker.isLocked());
    EXPECT_EQ(broker.counters(), (BrokerCounters{0, 0}));
}

TEST_F(BrokerState, UnlocksWithTheRightPasswordAndRelocks) {
    ServedTree served;
    Broker broker;
    EXPECT_FALSE(broker.unlock("wrong"));
    EXPECT_TRUE(broker.isLocked());
    EXPECT_TRUE(broker.unlock(SERVED_PASSWORD));
    EXPECT_FALSE(broker.isLocked());
    EXPECT_EQ(tokenSeenByOp(broker, served), SERVED_TOKEN);
    broker.relock();
    EXPECT_TRUE(broker.isLocked());
}

TEST_F(BrokerState, AFailedUnlockWhileUnlockedKeepsTheTokenItHeld) {
    ServedTree served;
    Broker broker;
    ASSERT_TRUE(broker.unlock(SERVED_PASSWORD));
    served.sealToken("replacement_token");
    EXPECT_FALSE(broker.unlock("wrong"));
    EXPECT_FALSE(broker.isLocked());
    EXPECT_EQ(tokenSeenByOp(broker, served), SERVED_TOKEN);
    EXPECT_TRUE(broker.unlock(SERVED_PASSWORD));
    EXPECT_EQ(tokenSeenByOp(broker, served), "replacement_token");
}

TEST_F(BrokerState, ATokenFileThatHoldsNoTextOrIsUnprotectedLeavesItLocked) {
    ServedTree served;
    Broker broker;
    served.sealToken("");
    EXPECT_FALSE(broker.unlock(SERVED_PASSWORD));
    EXPECT_TRUE(broker.isLocked());
    served.sealToken();
    setMode(config.MASTER_ENC, 0644);
    EXPECT_FALSE(broker.unlock(SERVED_PASSWORD));
    EXPECT_TRUE(broker.isLocked());
}

TEST_F(BrokerState, AnOpCopyReplacedSinceStartIsChangedAndRefusesUnlock) {
    ServedTree served;
    Broker broker;
    served.freezeOp();
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::changed);
    EXPECT_FALSE(broker.unlock(SERVED_PASSWORD));
    EXPECT_TRUE(broker.isLocked());
}

// The copy checked at start, rewritten in place with its size and modification time put back, is
// no longer the file whose signature was checked: refused until restart, as a replaced copy is,
// and a restarted broker checks the new bytes' signature.
TEST_F(BrokerState, AnOpCopyRewrittenInPlaceSinceStartIsChangedUntilRestart) {
    ServedTree served;
    Broker broker;
    ASSERT_TRUE(broker.unlock(SERVED_PASSWORD));
    rewriteOneByteInPlace(config.FROZEN_OP_PATH);
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::changed);
    EXPECT_FALSE(broker.unlock(SERVED_PASSWORD));
    EXPECT_EQ(Broker().opBinaryStatus().state, OpBinaryState::signature_invalid);
}

// A directory above the copy that was made unsafe and put right counts again, since the copy
// itself was not touched. A copy whose own mode was changed and put back is not the file as it
// was checked (its change time moved, as a write moves it) and stays refused until restart.
TEST_F(BrokerState, ACopyReadyAtStartRecoversOnlyFromFaultsOutsideItself) {
    ServedTree served;
    Broker broker;
    setMode(served.tree().frozenDirectory(), 0777);
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::directory_unsafe_permissions);
    setMode(served.tree().frozenDirectory(), 0755);
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::ready);
    EXPECT_TRUE(broker.unlock(SERVED_PASSWORD));

    waitUntilChangeTimeCanMove(config.FROZEN_OP_PATH);
    setMode(config.FROZEN_OP_PATH, 0777);
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::changed);
    setMode(config.FROZEN_OP_PATH, 0755);
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::changed);
    EXPECT_TRUE(Broker().unlock(SERVED_PASSWORD)) << "a restarted broker takes the copy as it now is";
}

TEST_F(BrokerState, ACopyNotReadyAtStartStaysRefusedAfterItIsRepaired) {
    const std::vector<std::pair<const char*, OpBinaryState>> brokenAtStart = {
        {UNSIGNED_OP, OpBinaryState::signature_invalid},
        {UNTRUSTED_KEY_OP, OpBinaryState::signature_invalid},
        {OTHER_TEAM_OP, OpBinaryState::signature_invalid},
    };
    for (const auto& [fixture, state] : brokenAtStart) {
        SCOPED_TRACE(fixture);
        ServedTree served;
        served.freezeOp(fixture);
        Broker broker;
        EXPECT_EQ(broker.opBinaryStatus().state, state);
        served.freezeOp();
        EXPECT_EQ(broker.opBinaryStatus().state, state);
        EXPECT_FALSE(broker.unlock(SERVED_PASSWORD));
        EXPECT_TRUE(Broker().unlock(SERVED_PASSWORD)) << "a restarted broker takes the repaired copy";
    }
    ServedTree served;
    ::unlink(config.FROZEN_OP_PATH.c_str());
    Broker broker;
    served.freezeOp();
    EXPECT_EQ(broker.opBinaryStatus().state, OpBinaryState::missing);
}

}  // namespace
}  // namespace sentrel
