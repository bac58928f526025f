/*
 * Tests PairManager, which creates HalfPairs over the fixture's store, finds them by pair id,
 * lists them by state or activity and disposes them, emitting "onPairCreated" and "onPairDisposed"
 * with the pair's Uuid; and CouplingRegistry, which records for each pair the remote node it is
 * registered to. The fixture logs both manager events as lines of event name and key, so tests
 * compare ordered vectors. Disposal tests add "stateChanged" listeners that dispose again from
 * inside a disposal, to check that re-entry ends in one announcement or none.
 */
#include "pairs/pair_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pairs/coupling_registry.h"
#include "pairs_fixture.h"

namespace kvon {
namespace {

using test::uuidOf;

class PairManagerTest : public test::StoreTest {
  protected:
    void SetUp() override {
        // The base SetUp runs first because the manager is built on *store.
        StoreTest::SetUp();
        manager = std::make_unique<PairManager>(*store);
        for (const char* event : {"onPairCreated", "onPairDisposed"}) {
            manager->on(event, [this, event](const std::any& payload) {
                events.push_back(std::string(event) + " " +
                                 PairManager::keyFor(std::any_cast<Uuid>(payload)));
            });
        }
    }
    void TearDown() override {
        // The manager, built on *store, is destroyed before the base fixture's teardown runs.
        manager.reset();
        StoreTest::TearDown();
    }

    // Pair n: id bytes all n, state machine id 100 + n.
    HalfPair* create(uint8_t n) { return manager->createPair({uuidOf(n), uuidOf(0), 100u + n}); }
    static std::string key(uint8_t n) { return PairManager::keyFor(uuidOf(n)); }
    // Sorted, so comparisons do not depend on the manager's listing order.
    static std::vector<Uuid> idsOf(std::vector<HalfPair*> pairs) {
        std::vector<Uuid> ids;
        for (HalfPair* p : pairs) ids.push_back(p->getPairId());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::unique_ptr<PairManager> manager;
    std::vector<std::string> events;
};

TEST_F(PairManagerTest, KeysAreTheLowerCaseUuidText) {
    Uuid id = uuidOf(0xAB);
    // Each 0xAB byte becomes lower-case "ab", grouped 8-4-4-4-12.
    EXPECT_EQ(PairManager::keyFor(id), "abababab-abab-abab-abab-abababababab");
    EXPECT_EQ(CouplingRegistry::keyFor(id), PairManager::keyFor(id));
}

TEST_F(PairManagerTest, CreatingTwiceReturnsTheSamePairAndAnnouncesOnce) {
    HalfPair* first = create(1);
    ASSERT_NE(first, nullptr);
    // Creating the same id again returns the existing pointer and raises no second onPairCreated.
    EXPECT_EQ(create(1), first);
    EXPECT_EQ(events, std::vector<std::string>{"onPairCreated " + key(1)});
    EXPECT_EQ(manager->getPair(uuidOf(1)), first);
    EXPECT_EQ(manager->getPair(uuidOf(2)), nullptr);
}

TEST_F(PairManagerTest, ListsPairsByStateAndActivity) {
    create(1);
    create(2);
    HalfPair* third = create(3);
    EXPECT_EQ(idsOf(manager->getPairsByState(0)),
              (std::vector<Uuid>{uuidOf(1), uuidOf(2), uuidOf(3)}));
    // Triggers 0 then 8 move the third pair from 0 through 1 to 7.
    ASSERT_TRUE(third->transition(0));
    ASSERT_TRUE(third->transition(8));
    EXPECT_EQ(idsOf(manager->getPairsByState(0)), (std::vector<Uuid>{uuidOf(1), uuidOf(2)}));
    EXPECT_EQ(idsOf(manager->getPairsByState(7)), std::vector<Uuid>{uuidOf(3)});
    // The pair in state 7 is left out of the active list.
    EXPECT_EQ(idsOf(manager->getActivePairs()), (std::vector<Uuid>{uuidOf(1), uuidOf(2)}));
}

TEST_F(PairManagerTest, DisposePairAnnouncesAfterThePairsLastStateChange) {
    HalfPair* pair = create(1);
    ASSERT_TRUE(pair->transition(0));
    pair->on("stateChanged", [this](const std::any& payload) {
        auto [from, to] = std::any_cast<StatefulEntity::StateChange>(payload);
        events.push_back("stateChanged " + std::to_string(from) + "->" + std::to_string(to));
    });
    bool goneWhenAnnounced = false;
    manager->on("onPairDisposed", [&](const std::any&) {
        // Records whether the pair is already gone from lookup when onPairDisposed fires.
        goneWhenAnnounced = manager->getPair(uuidOf(1)) == nullptr;
    });

    events.clear();
    manager->disposePair(uuidOf(9));
    EXPECT_TRUE(events.empty()) << "an unknown id raises nothing";

    // The pair's own id: it must stay readable after the pair is gone.
    manager->disposePair(pair->getPairId());
    // The pair's 1 to 7 change is announced before the manager's onPairDisposed.
    EXPECT_EQ(events, (std::vector<std::string>{"stateChanged 1->7", "onPairDisposed " + key(1)}));
    EXPECT_TRUE(goneWhenAnnounced);
    EXPECT_EQ(manager->getPair(uuidOf(1)), nullptr);
}

TEST_F(PairManagerTest, ListenersMayDisposeAgainDuringAPairsDisposal) {
    const struct {
        const char* name;
        bool disposeManager;
    } cases[] = {{"same pair again", false}, {"the whole manager", true}};
    uint8_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HalfPair* pair = create(n);
        ASSERT_TRUE(pair->transition(0));
        const Uuid id = uuidOf(n);
        // c is captured by reference and id by value; the listener re-enters disposal while the
        // pair is still in its 1 to 7 change.
        pair->on("stateChanged", [&, id](const std::any&) {
            if (c.disposeManager) {
                manager->dispose();
            } else {
                manager->disposePair(id);
            }
        });
        events.clear();
        manager->disposePair(id);
        EXPECT_EQ(manager->getPair(id), nullptr);
        if (!c.disposeManager) {
            // Re-disposing the same pair from its own listener still yields a single
            // onPairDisposed.
            EXPECT_EQ(events, std::vector<std::string>{"onPairDisposed " + key(n)});
        }
        ++n;
    }
    // The second case leaves the whole manager disposed.
    EXPECT_TRUE(manager->isDisposed());
}

TEST_F(PairManagerTest, DisposeReleasesEveryPairSilently) {
    HalfPair* one = create(1);
    create(2);
    ASSERT_TRUE(one->transition(0));
    // A pair's listener that disposes the other pair while the manager walks them.
    one->on("stateChanged", [this](const std::any&) { manager->disposePair(uuidOf(2)); });
    int callbacks = 0;
    manager->onDispose([&] { ++callbacks; });
    events.clear();

    // The manager's dispose emits no onPairDisposed, even when a pair's listener calls disposePair
    // for the other pair during the walk.
    manager->dispose();
    EXPECT_TRUE(events.empty()) << "no onPairDisposed for the manager's own disposal";
    EXPECT_TRUE(manager->getActivePairs().empty());
    EXPECT_EQ(manager->getPair(uuidOf(1)), nullptr);
    // Disposal removes the manager's own event listeners, and a second dispose runs onDispose
    // callbacks no more.
    EXPECT_EQ(manager->listenerCount("onPairCreated"), 0u);
    EXPECT_EQ(manager->listenerCount("onPairDisposed"), 0u);
    EXPECT_EQ(callbacks, 1);
    manager->dispose();
    EXPECT_EQ(callbacks, 1);
}

TEST_F(PairManagerTest, DestructionWithoutDisposeReleasesPairs) {
    HalfPair* pair = create(1);
    bool pairReleased = false;
    pair->onDispose([&] { pairReleased = true; });
    // Destroying the manager without dispose still disposes its pairs, which runs their onDispose
    // callbacks.
    manager.reset();
    EXPECT_TRUE(pairReleased);
}

class CouplingRegistryTest : public PairManagerTest {
  protected:
    // Pairs to register come from the inherited manager.
    CouplingRegistry registry;
};

TEST_F(CouplingRegistryTest, RegisteringAgainKeepsOnlyTheLatestNode) {
    HalfPair* a = create(1);
    HalfPair* b = create(2);
    registry.registerPair(*a, uuidOf(0xA0));
    registry.registerPair(*b, uuidOf(0xA0));
    EXPECT_EQ(registry.getPairsForNode(uuidOf(0xA0)).size(), 2u);

    // Registering a again under 0xB0 moves it, so 0xA0 keeps only b.
    registry.registerPair(*a, uuidOf(0xB0));
    EXPECT_EQ(registry.getPairsForNode(uuidOf(0xA0)), std::vector<Uuid>{uuidOf(2)});
    EXPECT_EQ(registry.getPairsForNode(uuidOf(0xB0)), std::vector<Uuid>{uuidOf(1)});
    // getRemoteNodeId returns a pointer, null for an unregistered pair.
    ASSERT_NE(registry.getRemoteNodeId(uuidOf(1)), nullptr);
    EXPECT_EQ(*registry.getRemoteNodeId(uuidOf(1)), uuidOf(0xB0));
    EXPECT_EQ(registry.getRemoteNodeId(uuidOf(3)), nullptr);
    EXPECT_TRUE(registry.getPairsForNode(uuidOf(0xC0)).empty());
}

TEST_F(CouplingRegistryTest, DeregisterAndDisposeEndEntanglement) {
    HalfPair* a = create(1);
    HalfPair* b = create(2);
    registry.registerPair(*a, uuidOf(0xA0));
    registry.registerPair(*b, uuidOf(0xA0));
    EXPECT_TRUE(registry.isEntangled(uuidOf(1)));
    registry.deregister(uuidOf(1));
    // Deregistering an unknown id changes nothing.
    registry.deregister(uuidOf(9));
    EXPECT_FALSE(registry.isEntangled(uuidOf(1)));
    EXPECT_TRUE(registry.isEntangled(uuidOf(2)));

    // After dispose every registration is gone and later registerPair calls are refused.
    registry.dispose();
    EXPECT_FALSE(registry.isEntangled(uuidOf(2)));
    registry.registerPair(*a, uuidOf(0xA0));
    EXPECT_FALSE(registry.isEntangled(uuidOf(1))) << "refused after disposal";
    EXPECT_TRUE(registry.getPairsForNode(uuidOf(0xA0)).empty());
}

}  // namespace
}  // namespace kvon
