/*
 * Exercises HalfPair and its StatefulEntity base against the fixture's store: starting ids and
 * state, how local and remote mutations move the state, disposal, resuming persisted state, and
 * destruction while a timer callback runs. Tests build pairs with makePair, record "stateChanged"
 * payloads into changes through watch, and reach a start state with driveTo, which walks fixed
 * trigger paths from state 0. Cases that build several pairs give each its own machine id, because
 * a pair created under a machine id the store already holds resumes that machine's state instead
 * of starting at 0.
 */
#include "pairs/half_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "pairs_fixture.h"

namespace kvon {
namespace {

using test::uuidOf;
using Change = StatefulEntity::StateChange;
using Changes = std::vector<Change>;

class HalfPairTest : public test::StoreTest {
  protected:
    // The pair id is uuidOf(fill) and the secondary id is always uuidOf(0xEE); the machine id
    // picks the persisted state machine, so reusing one resumes its state.
    std::unique_ptr<HalfPair> makePair(uint32_t machineId = 21, uint8_t fill = 1) {
        return std::make_unique<HalfPair>(PairConfig{uuidOf(fill), uuidOf(0xEE), machineId},
                                          *store);
    }
    // Records every "stateChanged" of the entity.
    void watch(StatefulEntity& entity) {
        entity.on("stateChanged", [this](const std::any& payload) {
            changes.push_back(std::any_cast<Change>(payload));
        });
    }
    // Drives a fresh pair to one of the states 0 to 6 by the graph's triggers.
    static void driveTo(HalfPair& pair, uint32_t state) {
        // Row n is the trigger sequence that takes a new pair from 0 to state n; for example row 4
        // fires 0, 2 and 3, passing through states 1 and 3. A state above 6 makes at() throw
        // std::out_of_range.
        static const std::vector<std::vector<uint32_t>> paths = {
            {}, {0}, {0, 1}, {0, 2}, {0, 2, 3}, {0, 2, 3, 4}, {0, 6},
        };
        // An ASSERT here only returns from this helper, so the calling test keeps running after a
        // failed step, with the failure recorded.
        for (uint32_t trigger : paths.at(state)) ASSERT_TRUE(pair.transition(trigger));
        ASSERT_EQ(pair.getCurrentState(), state);
    }

    Changes changes;
};

TEST_F(HalfPairTest, ANewPairStartsInStateZeroWithItsIds) {
    auto pair = makePair();
    EXPECT_EQ(pair->getCurrentState(), 0u);
    EXPECT_EQ(pair->id, uuidOf(1));
    EXPECT_EQ(pair->getPairId(), uuidOf(1));
    EXPECT_EQ(pair->getSecondaryId(), uuidOf(0xEE));
    EXPECT_TRUE(pair->getLocalState().empty());
    EXPECT_TRUE(pair->getRemoteState().empty());
    EXPECT_EQ(pair->getHistory(), std::vector<uint32_t>{0});
}

TEST_F(HalfPairTest, MutateMovesFromLiveToChangedBeforeStoring) {
    auto pair = makePair();
    watch(*pair);
    pair->mutate({1});
    EXPECT_EQ(pair->getCurrentState(), 0u);
    EXPECT_EQ(pair->getLocalState(), Bytes{1});
    EXPECT_TRUE(changes.empty());

    // Trigger 0 is recorded as {0, 1}; the mutate in state 1 then adds {1, 2} and the mutate in
    // state 2 adds nothing, hence exactly two changes below.
    ASSERT_TRUE(pair->transition(0));
    Bytes seenDuringEvent;
    // Added after watch's listener, this one copies the local bytes while the 1 to 2 change is
    // announced.
    pair->on("stateChanged", [&](const std::any&) { seenDuringEvent = pair->getLocalState(); });
    pair->mutate({2});
    EXPECT_EQ(seenDuringEvent, Bytes{1}) << "the event comes before the new bytes";
    EXPECT_EQ(pair->getLocalState(), Bytes{2});
    pair->mutate({3});
    EXPECT_EQ(pair->getLocalState(), Bytes{3});
    EXPECT_EQ(changes, (Changes{{0, 1}, {1, 2}}));
    EXPECT_EQ(pair->getHistory(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(HalfPairTest, RemoteMutationMovesToConflictFromLiveOrChanged) {
    const struct {
        uint32_t from;
        uint32_t to;
    } cases[] = {{0, 0}, {1, 3}, {2, 3}, {3, 3}, {6, 6}};
    uint32_t machineId = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        auto pair = makePair(machineId++);
        driveTo(*pair, c.from);
        pair->receiveRemoteMutation({9, 9});
        EXPECT_EQ(pair->getRemoteState(), (Bytes{9, 9}));
        EXPECT_EQ(pair->getCurrentState(), c.to);
    }
}

TEST_F(HalfPairTest, DisposeDrivesLiveStatesToSevenFirst) {
    uint32_t machineId = 40;
    for (uint32_t from = 0; from <= 6; ++from) {
        SCOPED_TRACE(from);
        auto pair = makePair(machineId++);
        driveTo(*pair, from);
        // Cleared and watched only after driveTo, so changes holds just what dispose raises.
        changes.clear();
        watch(*pair);
        // A 60-second timer still pending at dispose, to check that dispose cancels it.
        pair->startTimer("t", 60'000, [] {});
        pair->dispose();
        EXPECT_TRUE(pair->isDisposed());
        EXPECT_TRUE(pair->getCollapseEngine().isDisposed());
        EXPECT_FALSE(pair->hasActiveTimer("t"));
        EXPECT_EQ(pair->listenerCount("stateChanged"), 0u);
        if (from == 0) {
            EXPECT_EQ(pair->getCurrentState(), 0u);
            EXPECT_TRUE(changes.empty());
        } else {
            EXPECT_EQ(pair->getCurrentState(), 7u);
            EXPECT_EQ(changes, (Changes{{from, 7}}));
            EXPECT_FALSE(pair->canTransition(8)) << "state 7 has no way out";
        }
        pair->dispose();
        EXPECT_EQ(changes.size(), from == 0 ? 0u : 1u);
    }
}

TEST_F(HalfPairTest, DisposingAgainFromItsLastStateChangeIsHarmless) {
    auto pair = makePair();
    driveTo(*pair, 1);
    int disposeCallbacks = 0;
    pair->onDispose([&] { ++disposeCallbacks; });
    // The listener calls dispose again from inside dispose's own 1 to 7 change; onDispose
    // callbacks must still run once.
    pair->on("stateChanged", [&](const std::any&) { pair->dispose(); });
    pair->dispose();
    EXPECT_TRUE(pair->isDisposed());
    EXPECT_EQ(disposeCallbacks, 1);
    EXPECT_EQ(pair->getCurrentState(), 7u);
}

TEST_F(HalfPairTest, StatesPersistAndResumeUnderTheSameMachineId) {
    {
        auto pair = makePair(77);
        // Triggers 0 and 2 pass through state 1 into 3, giving history {0, 1, 3}; the pair is
        // destroyed at the closing brace.
        driveTo(*pair, 3);
        EXPECT_EQ(pair->getHistory(), (std::vector<uint32_t>{0, 1, 3}));
    }
    // Same machine id 77 but a different pair id, so the resumed state follows the machine id.
    auto again = makePair(77, 2);
    EXPECT_TRUE(again->getStateMachine().resumed);
    EXPECT_EQ(again->getCurrentState(), 3u);
}

TEST_F(HalfPairTest, EntityTransitionsRecordHistoryAndRefuseUnknownTriggers) {
    // Arguments are id, initial state 10, machine id 90 and the store; addTransition takes from,
    // to and trigger, as the expectations below show.
    StatefulEntity entity(uuidOf(5), 10, 90, *store);
    EXPECT_EQ(entity.id, uuidOf(5));
    entity.getStateMachine().addTransition(10, 11, 1);
    entity.getStateMachine().addTransition(11, 11, 2);
    watch(entity);
    // Trigger 2 is only defined from 11, so in 10 it is refused and nothing is recorded.
    EXPECT_FALSE(entity.canTransition(2));
    EXPECT_FALSE(entity.transition(2));
    EXPECT_TRUE(entity.transition(1));
    EXPECT_TRUE(entity.transition(2)) << "a transition to the same state is still one";
    EXPECT_EQ(changes, (Changes{{10, 11}, {11, 11}}));
    EXPECT_EQ(entity.getHistory(), (std::vector<uint32_t>{10, 11, 11}));

    // Without an id argument the entity gets one of its own, checked here only to differ from
    // uuidOf(5).
    StatefulEntity fresh(0, 91, *store);
    EXPECT_NE(fresh.id, entity.id);
}

TEST_F(HalfPairTest, UptimeCountsMillisecondsSinceConstruction) {
    auto pair = makePair();
    EXPECT_LT(pair->getUptime(), 1000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(pair->getUptime(), 20u);
}

// A timer callback that is running when the pair is destroyed must finish
// before any of the pair's members goes away.
TEST_F(HalfPairTest, DestructionWaitsForARunningTimerCallback) {
    auto pair = makePair();
    std::promise<void> running;
    std::atomic<size_t> seen{0};
    // A raw pointer lets the callback reach the pair while pair.reset() runs its destructor.
    HalfPair* raw = pair.get();
    // Delay 0 fires at once; the callback signals it has started, sleeps 30 ms, then reads history
    // {0} (size 1) and the empty local state, so seen is 1 only if those members were still alive.
    pair->startTimer("t", 0, [&running, &seen, raw] {
        running.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        seen = raw->getHistory().size() + raw->getLocalState().size();
    });
    running.get_future().wait();
    pair.reset();
    // seen is read after reset returns, so 1 also shows the destructor waited for the callback to
    // finish.
    EXPECT_EQ(seen.load(), 1u);
}

}  // namespace
}  // namespace kvon
