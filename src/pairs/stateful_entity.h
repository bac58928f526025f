// The common base of the framework's live objects: identity, events,
// disposal, named timers and a persisted state machine with a history.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/disposable.h"
#include "core/identifiable.h"
#include "murkdb/murkdb.h"
#include "pairs/event_emitter.h"
#include "pairs/timer_managed.h"
#include "sync/state_machine.h"

namespace kvon {

// Every successful transition raises "stateChanged" with a
// std::pair<uint32_t, uint32_t> payload: the state before, the state after.
class StatefulEntity : public Identifiable,
                       public EventEmitter,
                       public Disposable,
                       public TimerManaged {
  public:
    using StateChange = std::pair<uint32_t, uint32_t>;

    StatefulEntity(uint32_t initialState, uint32_t stateMachineId, murkdb::MurkDB& store);
    StatefulEntity(const Uuid& id, uint32_t initialState, uint32_t stateMachineId,
                   murkdb::MurkDB& store);
    ~StatefulEntity() override;

    // False, and nothing else, when the current state has no such trigger.
    bool transition(uint32_t trigger);
    bool canTransition(uint32_t trigger) const;
    // Whole milliseconds since construction, on the monotonic clock.
    uint64_t getUptime() const;

    // Stops the timers, removes the listeners, then runs the dispose callbacks.
    void dispose() override;

    uint32_t getCurrentState() const { return machine.currentState; }
    // The initial state, then every state reached by transition().
    const std::vector<uint32_t>& getHistory() const { return history; }
    StateMachine& getStateMachine() { return machine; }
    const StateMachine& getStateMachine() const { return machine; }

  protected:
    StateMachine machine;
    std::vector<uint32_t> history;
    std::chrono::steady_clock::time_point createdAt;
};

}  // namespace kvon
