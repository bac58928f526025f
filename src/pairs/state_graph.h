// A declarative state machine: named states with entry and exit actions and
// guarded transitions, which can be checked, queried and copied into a live
// StateMachine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/identifiable.h"
#include "sync/state_machine.h"

namespace kvon {

struct StateDescriptor {
    uint32_t id = 0;
    std::string name;
    std::function<void()> onEnter;  // may be empty
    std::function<void()> onExit;   // may be empty
};

struct GraphTransition {
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t trigger = 0;
    std::function<bool()> guard;  // may be empty
};

class StateGraph : public Identifiable {
  public:
    using Guard = std::function<bool()>;

    // The name reported for a state the graph does not hold.
    static const std::string UNKNOWN_STATE;

    StateGraph() = default;
    explicit StateGraph(const Uuid& id) : Identifiable(id) {}

    // Replaces an earlier descriptor with the same id.
    void addState(const StateDescriptor& descriptor);
    // Nothing is checked here; validate() does that for the whole graph.
    void addTransition(uint32_t from, uint32_t to, uint32_t trigger, Guard guard = {});

    // In the order the transitions were added.
    std::vector<GraphTransition> getTransitionsFrom(uint32_t state) const;
    // States of the table that no transition leaves; in no particular order.
    std::vector<uint32_t> getTerminalStates() const;
    const std::string& getStateName(uint32_t state) const;
    // Valid until the next addState.
    const StateDescriptor* getStateDescriptor(uint32_t state) const;
    // At least one state, and every transition joins two states of the table.
    bool validate() const;
    // Adds every transition and action to the machine. Guards stay behind:
    // the machine's transitions carry none.
    void applyTo(StateMachine& machine) const;

  private:
    std::unordered_map<uint32_t, StateDescriptor> states;
    std::vector<GraphTransition> transitions;
};

}  // namespace kvon
