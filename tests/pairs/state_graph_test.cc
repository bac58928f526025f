/*
 * Tests StateGraph, a table of state descriptors and triggered transitions, through its queries
 * and its copy into a live StateMachine. Every graph is built with addState and addTransition
 * first and only queried afterwards. Validation, terminal states, name and descriptor lookup and
 * transition order are checked on bare graphs. Only the applyTo case needs the store fixture,
 * because the StateMachine it fills is built on that store.
 */
#include "pairs/state_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pairs_fixture.h"

namespace kvon {
namespace {

using test::uuidOf;

// Adds states only, each named "S" plus its number with empty enter and exit actions; callers add
// any transitions themselves.
StateGraph chainOf(std::initializer_list<uint32_t> states) {
    StateGraph graph;
    for (uint32_t s : states) graph.addState({s, "S" + std::to_string(s), {}, {}});
    return graph;
}

// One table row: the states are added first, then every edge with trigger 0, and validate() must
// return the expected value.
struct ValidateCase {
    const char* name;
    std::vector<uint32_t> states;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    bool valid;
};

TEST(StateGraphTest, ValidateNeedsStatesAndKnownEnds) {
    const std::vector<ValidateCase> cases = {
        {"empty graph", {}, {}, false},
        {"states without transitions", {1, 2}, {}, true},
        {"closed chain", {1, 2, 3}, {{1, 2}, {2, 3}}, true},
        {"transition to an unknown state", {1, 2}, {{1, 9}}, false},
        {"transition from an unknown state", {1, 2}, {{9, 1}}, false},
        {"transitions without states", {}, {{1, 2}}, false},
    };
    // For example, "transition to an unknown state" adds states 1 and 2 and then the edge 1 to 9;
    // 9 was never added, so validate() must be false. The empty graph fails with no edges at all,
    // so a graph needs at least one state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateGraph graph;
        for (uint32_t s : c.states) graph.addState({s, "s", {}, {}});
        for (auto [from, to] : c.edges) graph.addTransition(from, to, 0);
        EXPECT_EQ(graph.validate(), c.valid);
    }
}

TEST(StateGraphTest, TerminalStatesAreStatesNothingLeaves) {
    StateGraph graph = chainOf({1, 2, 3});
    graph.addTransition(1, 2, 0);
    graph.addTransition(2, 3, 0);
    // State 3 has an outgoing transition, so it is not terminal even though its target is unknown,
    // and this chain has no terminal state.
    graph.addTransition(3, 99, 0);  // 99 is no state of the table: never reported
    EXPECT_TRUE(graph.getTerminalStates().empty());

    StateGraph open = chainOf({1, 2, 3});
    open.addTransition(1, 2, 0);
    open.addTransition(2, 3, 0);
    EXPECT_EQ(open.getTerminalStates(), std::vector<uint32_t>{3});

    // With no transitions both states are terminal; their order is not fixed, so the result is
    // sorted before comparing.
    std::vector<uint32_t> all = chainOf({4, 5}).getTerminalStates();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<uint32_t>{4, 5}));
}

TEST(StateGraphTest, NamesAndDescriptors) {
    StateGraph graph(uuidOf(7));
    EXPECT_EQ(graph.id, uuidOf(7));
    int enters = 0;
    graph.addState({1, "first", [&] { enters += 1; }, {}});
    // Adding an id again replaces the whole descriptor, name and actions alike, so calling onEnter
    // adds 10 rather than 1 or 11.
    graph.addState({1, "renamed", [&] { enters += 10; }, {}});
    EXPECT_EQ(graph.getStateName(1), "renamed");
    EXPECT_EQ(graph.getStateName(2), "<unknown>");
    // An unknown id yields a reference to the shared static UNKNOWN_STATE, so the two addresses
    // are equal.
    EXPECT_EQ(&graph.getStateName(2), &StateGraph::UNKNOWN_STATE);
    ASSERT_NE(graph.getStateDescriptor(1), nullptr);
    graph.getStateDescriptor(1)->onEnter();
    EXPECT_EQ(enters, 10);
    EXPECT_FALSE(graph.getStateDescriptor(1)->onExit);
    EXPECT_EQ(graph.getStateDescriptor(2), nullptr);
}

TEST(StateGraphTest, TransitionsFromAStateKeepTheirOrderAndGuards) {
    StateGraph graph = chainOf({1, 2, 3});
    graph.addTransition(1, 2, 5, [] { return false; });
    graph.addTransition(2, 3, 6);
    graph.addTransition(1, 3, 7);
    graph.addTransition(1, 3, 7);  // duplicates are kept
    // State 1 has three transitions: trigger 5 with its guard, then both copies of trigger 7, in
    // the order they were added; the 2-to-3 edge is excluded.
    auto from1 = graph.getTransitionsFrom(1);
    ASSERT_EQ(from1.size(), 3u);
    EXPECT_EQ(from1[0].trigger, 5u);
    ASSERT_TRUE(from1[0].guard);
    EXPECT_FALSE(from1[0].guard());
    EXPECT_EQ(from1[1].trigger, 7u);
    EXPECT_FALSE(from1[1].guard);
    EXPECT_TRUE(graph.getTransitionsFrom(3).empty());
}

class StateGraphApplyTest : public test::StoreTest {};

TEST_F(StateGraphApplyTest, ApplyToCopiesTransitionsAndActionsButNotGuards) {
    std::vector<std::string> actions;
    StateGraph graph;
    graph.addState({0, "idle", {}, [&] { actions.push_back("exit idle"); }});
    graph.addState({1, "busy", [&] { actions.push_back("enter busy"); }, {}});
    graph.addTransition(0, 1, 4, [] { return false; });

    // The machine starts in state 0, as the first check after applyTo confirms.
    StateMachine machine(0, 11, *store);
    graph.applyTo(machine);
    EXPECT_EQ(machine.currentState, 0u) << "applying does not move the machine";
    EXPECT_TRUE(machine.canTransition(4));
    // The copied transition succeeds even though the graph's guard returns false.
    EXPECT_TRUE(machine.transition(4)) << "the guard is not the machine's business";
    EXPECT_EQ(machine.currentState, 1u);
    // The old state's exit action runs before the new state's enter action.
    EXPECT_EQ(actions, (std::vector<std::string>{"exit idle", "enter busy"}));
    // State 1 has no outgoing transition in the machine, so it is terminal.
    EXPECT_TRUE(machine.isTerminal());
}

}  // namespace
}  // namespace kvon
