/*
 * Exercises StateMachine against a MurkDB store kept in a temporary directory. A transition runs
 * the exit and enter callbacks, prints a log line and saves the machine as one record. A later
 * machine built with the same id on the same store resumes from that record. The fixture opens the
 * store before each test and closes it after, and every step that prints runs inside stdout
 * capture, so only the output a test compares is kept. Records are checked byte by byte: three
 * 32-bit words (machine id, state, entry count), then one (from, trigger, to) triple per
 * transition.
 */
#include "sync/state_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <tuple>

#include "support/temp_dir.h"

namespace kvon {
namespace {

class StateMachineTest : public testing::Test {
protected:
    // Anything the store prints while it opens is captured and discarded, so it never reaches a
    // later comparison.
    void SetUp() override {
        testing::internal::CaptureStdout();
        store = std::make_unique<murkdb::MurkDB>(dir.file("stateregistry.db"));
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        testing::internal::CaptureStdout();
        store.reset();
        testing::internal::GetCapturedStdout();
    }

    // The daemon's machine: IDLE(0) <-> ACTIVE(1) with its announcing callbacks.
    std::unique_ptr<StateMachine> daemonMachine(std::string* printed = nullptr) {
        // Capture covers only construction and setup, so printed holds just the constructor's
        // registry message; the callbacks do not run until a transition.
        testing::internal::CaptureStdout();
        auto m = std::make_unique<StateMachine>(0, 1, *store);
        // Trigger 0 leads IDLE to ACTIVE and trigger 1 leads back;
        // TransitionsPrintPersistAndResume relies on these numbers.
        m->addTransition(0, 1, 0);
        m->addTransition(1, 0, 1);
        m->onEnter(1, [] { std::fputs("  >> Entered ACTIVE\n", stdout); });
        m->onExit(1, [] { std::fputs("  >> Leaving ACTIVE\n", stdout); });
        m->onEnter(0, [] { std::fputs("  >> Entered IDLE\n", stdout); });
        const std::string out = testing::internal::GetCapturedStdout();
        if (printed) *printed = out;
        return m;
    }

    std::string path() const { return dir.file("stateregistry.db"); }

    test::TempDir dir;
    std::unique_ptr<murkdb::MurkDB> store;
};

using Entry = std::tuple<uint32_t, uint32_t, uint32_t>;

// Reads the triples after the 12-byte header and stops once fewer than 12 bytes remain, so a
// trailing partial entry is ignored; the set makes the comparison independent of the order the
// entries were written in.
std::set<Entry> entriesOf(const Bytes& record) {
    std::set<Entry> entries;
    for (size_t at = 12; at + 12 <= record.size(); at += 12)
        entries.emplace(DecodeFixed32(&record[at]), DecodeFixed32(&record[at + 4]),
                        DecodeFixed32(&record[at + 8]));
    return entries;
}

TEST_F(StateMachineTest, FreshMachineWaits) {
    std::string printed;
    auto m = daemonMachine(&printed);
    EXPECT_EQ(printed, "[StateMachine:1] No existing state in registry, waiting for first transition\n");
    EXPECT_FALSE(m->resumed);
    EXPECT_EQ(m->currentState, 0u);
    EXPECT_EQ(store->count(), 0u) << "a machine that never transitions writes nothing";
}

TEST_F(StateMachineTest, TransitionsPrintPersistAndResume) {
    auto m = daemonMachine();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m->transition(0));
    // The enter callback prints before the store reports its save and before the machine logs the
    // move.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  >> Entered ACTIVE\n[MurkDB] Saved 1 records to '" + path() +
                  "'.\n[StateMachine:1] 0 -> 1 (trigger 0)\n");
    ASSERT_EQ(store->count(), 1u);
    Bytes record;
    store->for_each([&](const murkdb::Record& r) { record = r.data; });
    // 36 bytes is a 12-byte header plus two 12-byte entries; the header words read 1 (machine id),
    // 1 (the new state, ACTIVE) and 2 (entries).
    ASSERT_EQ(record.size(), 36u);
    EXPECT_EQ(DecodeFixed32(&record[0]), 1u);
    EXPECT_EQ(DecodeFixed32(&record[4]), 1u);
    EXPECT_EQ(DecodeFixed32(&record[8]), 2u);
    EXPECT_EQ(entriesOf(record), (std::set<Entry>{{0, 0, 1}, {1, 1, 0}}));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(m->transition(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  >> Leaving ACTIVE\n  >> Entered IDLE\n[MurkDB] Saved 1 records to '" + path() +
                  "'.\n[StateMachine:1] 1 -> 0 (trigger 1)\n");
    EXPECT_EQ(store->count(), 1u) << "one record per machine, under a new id";
    EXPECT_NE(store->find(2), nullptr);

    testing::internal::CaptureStdout();
    // In IDLE only trigger 0 has an entry, so trigger 1 is refused with no output and no save.
    EXPECT_FALSE(m->transition(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A new machine on the same store resumes with its table already loaded.
    testing::internal::CaptureStdout();
    // This machine adds no transitions of its own, so canTransition(0) can only hold because the
    // table came back from the saved record.
    StateMachine again(0, 1, *store);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[StateMachine:1] Resumed from registry, state=0\n");
    EXPECT_TRUE(again.resumed);
    EXPECT_TRUE(again.canTransition(0));
    EXPECT_FALSE(again.canTransition(1));
}

struct MatchingRecordCase {
    const char* name;
    Bytes data;
    uint32_t expectedState;
    bool tableReplaced;
};

TEST_F(StateMachineTest, MalformedMatchingRecordsTakeWhatTheyCan) {
    auto make = [](std::initializer_list<uint32_t> words) {
        Bytes b;
        for (uint32_t w : words) PutFixed32(&b, w);
        return b;
    };
    // The machine is built with initial state 5 and id 7. Records shorter than the 12-byte header
    // leave it in state 5 but still count as resumed. With a full header the state word is taken:
    // 3 here, although only two of the five announced entries follow. The one-entry case moves to
    // state 9 and gains trigger 4 from its entry (9, 4, 2).
    const std::vector<MatchingRecordCase> cases = {
        {"4 bytes", make({7}), 5, false},
        {"11 bytes", Bytes{7, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, 5, false},
        {"announces 5 entries, holds 2", make({7, 3, 5, 0, 0, 1, 1, 1, 0}), 3, false},
        {"one entry", make({7, 9, 1, 9, 4, 2}), 9, true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        {
            murkdb::MurkDB s(dir.file(std::string(c.name) + ".db"));
            // The id-99 record comes first, so the expected states can only come from the record
            // whose id matches.
            s.insert(make({99, 0, 0}));  // another machine's record, older
            s.insert(c.data);
            StateMachine m(5, 7, s);
            m.addTransition(5, 6, 8);
            EXPECT_TRUE(m.resumed) << c.name;
            EXPECT_EQ(m.currentState, c.expectedState) << c.name;
            if (c.tableReplaced) {
                EXPECT_TRUE(m.canTransition(4)) << c.name;
            }
        }
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(StateMachineTest, TableQueries) {
    testing::internal::CaptureStdout();
    StateMachine m(0, 3, *store);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m.isTerminal());
    m.addTransition(0, 1, 0);
    m.addTransition(0, 1, 0);
    // 24 is the 12-byte header plus one 12-byte entry, so a repeated (from, to, trigger) is stored
    // once.
    EXPECT_EQ(m.serialize().size(), 24u) << "one entry after adding it twice";
    // This has the same from-state and trigger with a new target; the transition below ends in 2,
    // so the later target wins.
    m.addTransition(0, 2, 0);
    EXPECT_FALSE(m.isTerminal());
    // canTransition takes a trigger, not a target state, and trigger 1 has no entry from state 0.
    EXPECT_FALSE(m.canTransition(1));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(m.transition(0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.currentState, 2u);
    EXPECT_TRUE(m.isTerminal());
}

TEST_F(StateMachineTest, SelfTransitionRunsBothCallbacks) {
    testing::internal::CaptureStdout();
    StateMachine m(4, 3, *store);
    std::string trace;
    m.addTransition(4, 4, 1);
    m.onExit(4, [&] { trace += "exit "; });
    m.onEnter(4, [&] { trace += "enter"; });
    EXPECT_TRUE(m.transition(1));
    testing::internal::GetCapturedStdout();
    // A self-transition still runs exit before enter, and it is saved like any other move.
    EXPECT_EQ(trace, "exit enter");
    EXPECT_EQ(store->count(), 1u);
}

}  // namespace
}  // namespace kvon
