/*
 * Holds states in a map keyed by id and transitions in a vector kept in insertion order. Queries
 * scan that vector. validate checks that every transition refers to known states, and applyTo
 * copies the transitions and any non-empty actions into a live StateMachine.
 */
#include "pairs/state_graph.h"

#include <unordered_set>
#include <utility>

namespace kvon {

// Static storage lets getStateName return a reference even for unknown states.
const std::string StateGraph::UNKNOWN_STATE = "<unknown>";

void StateGraph::addState(const StateDescriptor& descriptor) {
    states[descriptor.id] = descriptor;
}

void StateGraph::addTransition(uint32_t from, uint32_t to, uint32_t trigger, Guard guard) {
    transitions.push_back(GraphTransition{from, to, trigger, std::move(guard)});
}

std::vector<GraphTransition> StateGraph::getTransitionsFrom(uint32_t state) const {
    std::vector<GraphTransition> out;
    for (const GraphTransition& t : transitions) {
        if (t.from == state) out.push_back(t);
    }
    return out;
}

std::vector<uint32_t> StateGraph::getTerminalStates() const {
    // A state counts as non-terminal if any transition starts from it, including a self-loop. For
    // example, with states 1, 2 and 3 and transitions 1→2 and 2→2, only state 3 is terminal.
    std::unordered_set<uint32_t> left;
    for (const GraphTransition& t : transitions) left.insert(t.from);
    std::vector<uint32_t> out;
    for (const auto& [id, descriptor] : states) {
        if (!left.contains(id)) out.push_back(id);
    }
    return out;
}

const std::string& StateGraph::getStateName(uint32_t state) const {
    auto found = states.find(state);
    return found == states.end() ? UNKNOWN_STATE : found->second.name;
}

const StateDescriptor* StateGraph::getStateDescriptor(uint32_t state) const {
    auto found = states.find(state);
    return found == states.end() ? nullptr : &found->second;
}

bool StateGraph::validate() const {
    if (states.empty()) return false;
    // Guards are never evaluated here. A single dangling reference fails the whole graph, while
    // one state with no transitions passes.
    for (const GraphTransition& t : transitions) {
        if (!states.contains(t.from) || !states.contains(t.to)) return false;
    }
    return true;
}

void StateGraph::applyTo(StateMachine& machine) const {
    // Transitions go in first, in insertion order, and the actions follow.
    for (const GraphTransition& t : transitions) machine.addTransition(t.from, t.to, t.trigger);
    for (const auto& [id, descriptor] : states) {
        // Empty actions are skipped, so the machine is never handed an empty callable.
        if (descriptor.onEnter) machine.onEnter(id, descriptor.onEnter);
        if (descriptor.onExit) machine.onExit(id, descriptor.onExit);
    }
}

}  // namespace kvon
