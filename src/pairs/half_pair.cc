/*
 * Builds each half-pair's state graph from a fixed edge table and maps mutate,
 * receiveRemoteMutation and dispose onto the framework triggers. State changes go through the
 * StatefulEntity base via transition and canTransition; the class itself only stores the latest
 * local and remote bytes.
 */
#include "pairs/half_pair.h"

#include <utility>

namespace kvon {

namespace {

constexpr uint32_t kTriggerLocalMutation = 1;
constexpr uint32_t kTriggerRemoteMutation = 2;
constexpr uint32_t kTriggerDispose = 8;
constexpr uint32_t kStateLive = 1;

struct Edge {
    uint32_t from, to, trigger;
};

constexpr Edge kGraph[] = {
    {0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {1, 3, 2}, {3, 4, 3}, {4, 5, 4}, {5, 1, 9}, {2, 1, 9},
    {1, 6, 6}, {6, 1, 7}, {1, 7, 8}, {2, 7, 8}, {3, 7, 8}, {4, 7, 8}, {5, 7, 8}, {6, 7, 8},
};

}  // namespace

HalfPair::HalfPair(const PairConfig& config, murkdb::MurkDB& store)
    : StatefulEntity(config.pairId, 0, config.stateMachineId, store),
      pairId(config.pairId),
      secondaryId(config.secondaryId) {
    setupStateGraph();
}

HalfPair::~HalfPair() {
    // Same reason as in StatefulEntity: no timer callback may run while the
    // pair's own members are torn down.
    shutdownTimers();
}

void HalfPair::setupStateGraph() {
    // All sixteen kGraph entries are registered as from, to, trigger triples.
    for (const Edge& e : kGraph) machine.addTransition(e.from, e.to, e.trigger);
}

void HalfPair::mutate(Bytes bytes) {
    // Only state 1 fires the trigger, and it fires before localState is replaced; in any other
    // state the bytes are just stored.
    if (machine.currentState == kStateLive) transition(kTriggerLocalMutation);
    localState = std::move(bytes);
}

void HalfPair::receiveRemoteMutation(Bytes bytes) {
    // Here the bytes are stored first, and the trigger fires only from states 1 or 2, the ones
    // with an edge for it.
    remoteState = std::move(bytes);
    if (canTransition(kTriggerRemoteMutation)) transition(kTriggerRemoteMutation);
}

void HalfPair::dispose() {
    if (disposed) return;
    // States 0 and 7 have no edge for this trigger, so from them the pair is disposed without a
    // transition.
    if (canTransition(kTriggerDispose)) transition(kTriggerDispose);
    collapseEngine.dispose();
    StatefulEntity::dispose();
}

}  // namespace kvon
