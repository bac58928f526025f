/*
 * Checks how CollapseEngine picks one state from a local and a remote list of candidates. It
 * validates the lists, raises onCollapseStarted with no payload and asks its current rule to
 * resolve. It then raises onCollapseResolved with the ResolvedState, or onCollapseFailed with a
 * reason text. The fixture turns every event into a line so tests can compare exact sequences; the
 * engine's default rule is last-writer-wins.
 */
#include "pairs/collapse_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvon {
namespace {

const Bytes A{'A'}, B{'B'}, W{'W'}, X{'X'}, Y{'Y'}, Z{'Z'};

std::unique_ptr<CollapseRule> lww() {
    return std::make_unique<LastWriterWinsRule>();
}
std::unique_ptr<CollapseRule> merge() {
    return std::make_unique<MergeRule>();
}
std::unique_ptr<CollapseRule> priority(PriorityRule::Priority p) {
    return std::make_unique<PriorityRule>(p);
}

class CollapseEngineTest : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* event : {"onCollapseStarted", "onCollapseFailed", "onCollapseResolved"}) {
            // Each line is the event name plus the payload rendered by its type: a reason string
            // as is, a ResolvedState as its state bytes read as text, and an empty payload as
            // (empty).
            engine.on(event, [this, event](const std::any& payload) {
                std::string line = event;
                if (auto* text = std::any_cast<std::string>(&payload)) line += " " + *text;
                if (auto* state = std::any_cast<ResolvedState>(&payload))
                    line += " " + std::string(state->state.begin(), state->state.end());
                if (!payload.has_value()) line += " (empty)";
                events.push_back(line);
            });
        }
    }

    CollapseEngine engine;
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

struct RuleCase {
    const char* name;
    // A factory rather than a rule object, because a braced vector initializer copies its elements
    // and a unique_ptr cannot be copied; null keeps the engine's default rule.
    std::unique_ptr<CollapseRule> (*rule)();
    Candidates local;
    Candidates remote;
    Bytes expected;
};

TEST_F(CollapseEngineTest, WorkedExamplesOfEachRule) {
    // Last-writer takes the highest first number, and equal numbers keep the first seen, local
    // before remote: {3,Y} beats {3,Z}, and a 5-5 tie gives local A. Priority ignores the numbers.
    // RemoteFirst falls back to the last local when the remote list is empty, and any cast value
    // except 0 acts as RemoteFirst. Merge pools all bytes, drops repeats and sorts them; an empty
    // candidate adds nothing.
    const std::vector<RuleCase> cases = {
        {"default engine: a tie goes to local", nullptr, {{5, A}}, {{5, B}}, A},
        {"last writer: first of the newest", lww, {{1, X}, {3, Y}, {3, Z}}, {{2, W}}, Y},
        {"last writer: newer remote wins", lww, {{1, X}}, {{2, W}}, W},
        {"remote first without remote: last local",
         [] { return priority(PriorityRule::Priority::RemoteFirst); },
         {{9, X}, {1, Y}},
         {},
         Y},
        {"local first ignores newer remote",
         [] { return priority(PriorityRule::Priority::LocalFirst); },
         {{1, X}},
         {{100, Y}},
         X},
        {"remote first picks the newest remote",
         [] { return priority(PriorityRule::Priority::RemoteFirst); },
         {{50, X}},
         {{1, Y}, {7, Z}},
         Z},
        {"any value but 0 is remote first",
         [] { return priority(static_cast<PriorityRule::Priority>(7)); },
         {{1, X}},
         {{0, Y}},
         Y},
        {"merge: distinct bytes ascending",
         merge,
         {{0, {0x63, 0x61, 0x62}}},
         {{0, {0x62, 0x64}}, {0, {}}},
         {0x61, 0x62, 0x63, 0x64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine without the fixture's listeners, so each case starts from the default rule.
        CollapseEngine fresh;
        if (c.rule) fresh.setRule(c.rule());
        ResolvedState result = fresh.collapse(c.local, c.remote);
        EXPECT_TRUE(result.resolved);
        EXPECT_EQ(result.state, c.expected);
    }
}

TEST_F(CollapseEngineTest, ResolvedCollapseRaisesStartedThenResolved) {
    engine.collapse({{5, A}}, {{5, B}});
    EXPECT_EQ(events, (Events{"onCollapseStarted (empty)", "onCollapseResolved A"}));
}

TEST_F(CollapseEngineTest, NoCandidatesFailValidationWhateverTheRule) {
    std::vector<std::unique_ptr<CollapseRule>> rules;
    rules.push_back(lww());
    rules.push_back(merge());
    rules.push_back(priority(PriorityRule::Priority::LocalFirst));
    rules.push_back(std::make_unique<CustomRule>(
        [](const Candidates&, const Candidates&) {
            return ResolvedState{{1}, true};
        },
        "c"));
    for (auto& rule : rules) {
        SCOPED_TRACE(rule->getName());
        events.clear();
        engine.setRule(std::move(rule));
        // Validation rejects two empty lists before any rule runs, so even the custom rule that
        // always succeeds is never called.
        ResolvedState result = engine.collapse({}, {});
        EXPECT_FALSE(result.resolved);
        EXPECT_TRUE(result.state.empty());
        EXPECT_EQ(events,
                  (Events{"onCollapseStarted (empty)", "onCollapseFailed validation failed"}));
    }
}

TEST_F(CollapseEngineTest, RulesResolveEmptyInputsTheirOwnWay) {
    // Calling resolve directly skips the engine's validation and shows each rule's own answer to
    // empty input: last-writer and priority report unresolved, while merge resolves to an empty
    // state.
    EXPECT_FALSE(LastWriterWinsRule().resolve({}, {}).resolved);
    EXPECT_FALSE(PriorityRule(PriorityRule::Priority::LocalFirst).resolve({}, {}).resolved);
    ResolvedState merged = MergeRule().resolve({}, {{0, {}}});
    EXPECT_TRUE(merged.resolved);
    EXPECT_TRUE(merged.state.empty());
    EXPECT_FALSE(LastWriterWinsRule().validate({}, {}));
    // validate fails only when both lists are empty; a single empty candidate is enough to pass.
    EXPECT_TRUE(LastWriterWinsRule().validate({}, {{0, {}}}));
}

TEST_F(CollapseEngineTest, AnUnresolvedCustomResultIsReturnedAsFailed) {
    engine.setRule(std::make_unique<CustomRule>(
        [](const Candidates& local, const Candidates&) {
            return ResolvedState{local[0].state, false};
        },
        "Stubborn"));
    EXPECT_EQ(engine.getRule()->getName(), "Stubborn");
    // The rule's state is still returned with resolved false, and the event carries the reason
    // rather than the state.
    ResolvedState result = engine.collapse({{1, X}}, {});
    EXPECT_FALSE(result.resolved);
    EXPECT_EQ(result.state, X);
    EXPECT_EQ(events, (Events{"onCollapseStarted (empty)", "onCollapseFailed resolution failed"}));
}

TEST_F(CollapseEngineTest, AnEmptyCustomResolverThrowsAfterStarting) {
    engine.setRule(std::make_unique<CustomRule>(CustomRule::Resolver(), "empty"));
    // The empty Resolver throws when called, after Started was raised, so collapse exits without
    // any Failed event.
    EXPECT_THROW(engine.collapse({{1, X}}, {}), std::bad_function_call);
    EXPECT_EQ(events, Events{"onCollapseStarted (empty)"});
}

TEST_F(CollapseEngineTest, RuleNames) {
    EXPECT_EQ(LastWriterWinsRule().getName(), "LastWriterWins");
    EXPECT_EQ(MergeRule().getName(), "Merge");
    EXPECT_EQ(PriorityRule(PriorityRule::Priority::RemoteFirst).getName(), "Priority");
    EXPECT_EQ(engine.getRule()->getName(), "LastWriterWins");
}

void expectRuntimeError(CollapseEngine& engine, const char* message) {
    try {
        engine.collapse({{1, X}}, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

// Both errors are thrown before onCollapseStarted, so the fixture records nothing. After dispose
// the rule and listeners are gone, and setting a new rule does not revive the engine.
TEST_F(CollapseEngineTest, NoRuleAndDisposalAreErrorsWithoutEvents) {
    engine.setRule(nullptr);
    expectRuntimeError(engine, "No collapse rule configured");
    engine.setRule(lww());
    engine.dispose();
    EXPECT_EQ(engine.getRule(), nullptr);
    EXPECT_EQ(engine.listenerCount("onCollapseStarted"), 0u);
    expectRuntimeError(engine, "CollapseEngine is disposed");
    engine.setRule(lww());
    expectRuntimeError(engine, "CollapseEngine is disposed");
    EXPECT_TRUE(events.empty());
}

TEST_F(CollapseEngineTest, ListenersMayReplaceTheRuleOrDisposeMidCollapse) {
    const struct {
        const char* name;
        bool dispose;
    } cases[] = {{"replace the rule", false}, {"dispose the engine", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollapseEngine fresh;
        fresh.on("onCollapseStarted", [&](const std::any&) {
            if (c.dispose) {
                fresh.dispose();
            } else {
                fresh.setRule(merge());
            }
        });
        ResolvedState result = fresh.collapse({{1, X}}, {{2, Y}});
        // The starting rule is last-writer-wins, which picks Y for its higher number 2; merge
        // would have returned both bytes.
        EXPECT_EQ(result.state, Y) << "the collapse finishes with the rule it started with";
    }
}

}  // namespace
}  // namespace kvon
