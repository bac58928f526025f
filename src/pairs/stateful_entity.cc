/*
 * Wraps a StateMachine persisted in the given store. Each state reached through transition is
 * recorded in history and announced with "stateChanged". Timers are shut down in the destructor,
 * before the members they might use are destroyed.
 */
#include "pairs/stateful_entity.h"

namespace kvon {

StatefulEntity::StatefulEntity(uint32_t initialState, uint32_t stateMachineId,
                               murkdb::MurkDB& store)
    : machine(initialState, stateMachineId, store),
      history{initialState},
      createdAt(std::chrono::steady_clock::now()) {}

StatefulEntity::StatefulEntity(const Uuid& id, uint32_t initialState, uint32_t stateMachineId,
                               murkdb::MurkDB& store)
    : Identifiable(id),
      machine(initialState, stateMachineId, store),
      history{initialState},
      createdAt(std::chrono::steady_clock::now()) {}

StatefulEntity::~StatefulEntity() {
    // Timer callbacks may use this entity; they must be over before its
    // members go, not only before the timer base goes.
    shutdownTimers();
}

bool StatefulEntity::transition(uint32_t trigger) {
    // Read before the call, because machine.transition changes currentState.
    const uint32_t before = machine.currentState;
    if (!machine.transition(trigger)) return false;
    const uint32_t after = machine.currentState;
    // History is appended before the event is raised, so listeners already see the new state in
    // getHistory().
    history.push_back(after);
    emit("stateChanged", StateChange{before, after});
    return true;
}

bool StatefulEntity::canTransition(uint32_t trigger) const {
    return machine.canTransition(trigger);
}

uint64_t StatefulEntity::getUptime() const {
    // duration_cast truncates, so 1999.6 elapsed milliseconds report as 1999.
    const auto elapsed = std::chrono::steady_clock::now() - createdAt;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void StatefulEntity::dispose() {
    // A second dispose does nothing. Timers are marked inactive first, so no pending timer fires
    // into an entity whose listeners are being removed.
    if (disposed) return;
    stopAllTimers();
    removeAllListeners();
    Disposable::dispose();
}

}  // namespace kvon
