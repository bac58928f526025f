/*
 * Tests EventEmitter, which keeps an ordered list of callbacks for each event name. on and once
 * append to it. emit calls the listeners present when it began, in registration order, and then
 * drops the once-listeners that ran. off removes one listener by the address of its stored copy,
 * and the Emitter subclass exposes storedCallback so tests can get those addresses.
 */
#include "pairs/event_emitter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kvon {
namespace {

// Gives tests the handle of a stored callback, as a derived class would.
class Emitter : public EventEmitter {
  public:
    using EventEmitter::storedCallback;
};

class EventEmitterTest : public testing::Test {
  protected:
    // A listener that appends its name to calls and ignores the payload.
    EventEmitter::Callback record(const std::string& name) {
        return [this, name](const std::any&) { calls.push_back(name); };
    }
    std::vector<std::string> emitAndTake(const std::string& event = "e") {
        calls.clear();
        emitter.emit(event);
        return calls;
    }

    Emitter emitter;
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST_F(EventEmitterTest, OnThenOnceRunInOrderAndOnceIsGoneAfterItsEmit) {
    emitter.on("e", record("on"));
    emitter.once("e", record("once"));
    EXPECT_EQ(emitAndTake(), (Calls{"on", "once"}));
    EXPECT_EQ(emitAndTake(), (Calls{"on"}));
    EXPECT_EQ(emitter.listenerCount("e"), 1u);
}

// emit works from the list as it stood when it began, so a listener added inside it first runs on
// the next emit.
TEST_F(EventEmitterTest, ListenersAddedDuringAnEmitWaitForTheNextOne) {
    emitter.on("e", [this](const std::any&) {
        calls.push_back("adder");
        emitter.on("e", record("added"));
    });
    EXPECT_EQ(emitAndTake(), (Calls{"adder"}));
    EXPECT_EQ(emitAndTake(), (Calls{"adder", "added"}));
}

// A listener removed earlier in the same emit still runs in that emit and is gone by the next one.
TEST_F(EventEmitterTest, ListenersRemovedDuringAnEmitStillRunInIt) {
    emitter.on("e", [this](const std::any&) {
        calls.push_back("remover");
        emitter.removeAllListeners("e");
    });
    emitter.on("e", record("second"));
    EXPECT_EQ(emitAndTake(), (Calls{"remover", "second"}));
    EXPECT_EQ(emitAndTake(), Calls{});
}

TEST_F(EventEmitterTest, OffRemovesOneListenerByIdentityOrTheFirst) {
    emitter.on("e", record("a"));
    emitter.on("e", record("b"));
    emitter.on("e", record("c"));

    // A null handle removes the first listener, here a.
    emitter.off("e", nullptr);
    EXPECT_EQ(emitAndTake(), (Calls{"b", "c"}));

    // The caller's own callable is a different object from the stored copy.
    EventEmitter::Callback copy = record("c");
    // Matching is by the stored object's address, so this separate copy removes nothing.
    emitter.off("e", &copy);
    EXPECT_EQ(emitAndTake(), (Calls{"b", "c"}));

    // Of the remaining b and c, index 1 is c.
    emitter.off("e", emitter.storedCallback("e", 1));
    EXPECT_EQ(emitAndTake(), (Calls{"b"}));

    emitter.off("unknown", nullptr);
    EXPECT_EQ(emitAndTake(), (Calls{"b"}));
}

TEST_F(EventEmitterTest, HandlesStayValidWhileTheListGrows) {
    emitter.on("e", record("first"));
    // The handle stays valid through 100 more appends and still removes exactly the first
    // listener.
    const EventEmitter::Callback* handle = emitter.storedCallback("e", 0);
    for (int i = 0; i < 100; ++i) emitter.on("e", [](const std::any&) {});
    emitter.off("e", handle);
    calls.clear();
    emitter.emit("e");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(emitter.listenerCount("e"), 100u);
}

TEST_F(EventEmitterTest, UnknownEventsAndEmptyPayloads) {
    emitter.emit("never");
    EXPECT_EQ(emitter.listenerCount("never"), 0u);

    bool hadValue = true;
    emitter.on("e", [&](const std::any& payload) { hadValue = payload.has_value(); });
    emitter.emit("e", std::any());
    EXPECT_FALSE(hadValue);

    int received = 0;
    emitter.on("n", [&](const std::any& payload) { received = std::any_cast<int>(payload); });
    emitter.emit("n", 42);
    EXPECT_EQ(received, 42);
}

// Fired once-listeners leave by identity: a listener that reshapes the list
// during the emit cannot make the emitter remove a different listener.
struct ReshapeCase {
    const char* name;
    Calls secondEmit;
};

// In case 0 the once listener's off(nullptr) removes a, and the emitter then removes b itself
// rather than whatever took its place, leaving c. In case 3 b removes itself, and the emitter
// takes nothing further, so a and c remain.
TEST_F(EventEmitterTest, OnceRemovalSurvivesListenersReshapingTheList) {
    const std::vector<ReshapeCase> cases = {
        {"once removes the listener before it", {"c"}},
        {"once removes every listener of the event", {}},
        {"once removes all events", {}},
        {"once removes itself", {"a", "c"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        emitter.removeAllListeners();
        emitter.on("e", record("a"));
        emitter.once("e", [this, i](const std::any&) {
            calls.push_back("b");
            if (i == 0) emitter.off("e", nullptr);
            if (i == 1) emitter.removeAllListeners("e");
            if (i == 2) emitter.removeAllListeners();
            if (i == 3) emitter.off("e", emitter.storedCallback("e", 1));
        });
        emitter.on("e", record("c"));
        EXPECT_EQ(emitAndTake(), (Calls{"a", "b", "c"}));
        EXPECT_EQ(emitAndTake(), cases[i].secondEmit);
    }
}

// The once listener ran before the throw, yet the count stays 3. An emit ended by an exception
// skips the later listeners and removes no once-listeners.
TEST_F(EventEmitterTest, AThrowingListenerEndsTheEmitAndKeepsOnceListeners) {
    emitter.once("e", record("once"));
    emitter.on("e", [](const std::any&) { throw std::runtime_error("boom"); });
    emitter.on("e", record("after"));
    calls.clear();
    EXPECT_THROW(emitter.emit("e"), std::runtime_error);
    EXPECT_EQ(calls, Calls{"once"});
    EXPECT_EQ(emitter.listenerCount("e"), 3u);
}

TEST_F(EventEmitterTest, EmptyCallbackRaisesBadFunctionCall) {
    // An empty callable can be registered; the failure only shows when emit calls it.
    emitter.on("e", EventEmitter::Callback());
    EXPECT_THROW(emitter.emit("e"), std::bad_function_call);
}

TEST_F(EventEmitterTest, RemoveAllListenersOfOneEventOrAll) {
    emitter.on("a", record("a"));
    emitter.on("b", record("b"));
    emitter.removeAllListeners("a");
    emitter.removeAllListeners("missing");
    EXPECT_EQ(emitter.listenerCount("a"), 0u);
    EXPECT_EQ(emitter.listenerCount("b"), 1u);
    emitter.removeAllListeners();
    EXPECT_EQ(emitter.listenerCount("b"), 0u);
}

}  // namespace
}  // namespace kvon
