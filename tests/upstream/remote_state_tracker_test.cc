/*
 * Tests for RemoteStateTracker, which keeps, for each URL key, the last item map it saw and a
 * version number. The first update records version 1, and an update with equal items keeps the
 * version. Any difference, including an added or removed key, raises the version by one, and each
 * outcome is logged to stdout. diff compares a candidate map with the stored one and leaves the
 * tracker untouched.
 */
#include "upstream/remote_state_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/payload_indexer.h"

namespace kvon {
namespace {

// The two maps differ only in line:1, so switching between them always counts as a change.
const ItemMap kA = {{"line:0", "a"}, {"line:1", "b"}};
const ItemMap kB = {{"line:0", "a"}, {"line:1", "c"}};

// One update and its expected result: the version returned and stored, and a substring of the log
// output.
struct UpdateStep {
    ItemMap items;
    uint64_t version;
    std::string log;
};

struct UpdateCase {
    std::string name;
    std::vector<UpdateStep> steps;
};

void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTable : public testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTable, VersionsFollowTheItems) {
    RemoteStateTracker tracker;
    for (const UpdateStep& step : GetParam().steps) {
        testing::internal::CaptureStdout();
        const uint64_t version = tracker.update("example/a", step.items);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(version, step.version);
        // After every update, both the stored version and the stored items must match what was
        // passed in.
        EXPECT_EQ(tracker.getVersion("example/a"), step.version);
        EXPECT_EQ(tracker.getIndex("example/a"), step.items);
        EXPECT_NE(out.find("[RemoteStateTracker]"), std::string::npos) << out;
        EXPECT_NE(out.find(step.log), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, UpdateTable,
    testing::Values(
        UpdateCase{"SameThenDifferent",
                   {{kA, 1, "URL \"example/a\": first observation (version=1, 2 items)\n"},
                    {kA, 1, "URL \"example/a\": unchanged (version=1)\n"},
                    {kB, 2, "URL \"example/a\": updated (version 1 -> 2, items changed)\n"},
                    {kA, 3, "URL \"example/a\": updated (version 2 -> 3, items changed)\n"}}},
        UpdateCase{"EmptyItems",
                   {{{}, 1, "URL \"example/a\": first observation (version=1, 0 items)\n"},
                    {{}, 1, "URL \"example/a\": unchanged (version=1)\n"},
                    {kA, 2, "URL \"example/a\": updated (version 1 -> 2, items changed)\n"},
                    {{}, 3, "URL \"example/a\": updated (version 2 -> 3, items changed)\n"}}},
        UpdateCase{"KeyAddedOrRemoved",
                   {{kA, 1, "first observation"},
                    {{{"line:0", "a"}}, 2, "updated (version 1 -> 2"},
                    {{{"line:0", "a"}, {"line:2", "b"}}, 3, "updated (version 2 -> 3"}}}),
    [](const testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

TEST(RemoteStateTracker, KeysAreIndependent) {
    RemoteStateTracker tracker;
    EXPECT_EQ(tracker.update("h/a", kA), 1u);
    EXPECT_EQ(tracker.update("h/a", kB), 2u);
    EXPECT_EQ(tracker.update("h/b", kB), 1u);
    EXPECT_EQ(tracker.getVersion("h/a"), 2u);
    // An untracked key reports version 0 and no index, so 0 never collides with a real version.
    EXPECT_EQ(tracker.getVersion("h/c"), 0u);
    EXPECT_EQ(tracker.getIndex("h/c"), std::nullopt);
}

TEST(RemoteStateTracker, MovedItemsAreRecorded) {
    RemoteStateTracker tracker;
    ItemMap items = PayloadIndexer::index("x\ny\n");
    EXPECT_EQ(tracker.update("h/a", std::move(items)), 1u);
    EXPECT_EQ(tracker.getIndex("h/a"), (ItemMap{{"line:0", "x"}, {"line:1", "y"}}));
    // index("x\ny") equals index("x\ny\n") because the final line feed adds no item, so the
    // version stays at 1.
    EXPECT_EQ(tracker.update("h/a", PayloadIndexer::index("x\ny")), 1u);
    EXPECT_EQ(tracker.update("h/a", PayloadIndexer::index("x\nz")), 2u);
}

TEST(RemoteStateTracker, DiffOfUntrackedKey) {
    RemoteStateTracker tracker;
    testing::internal::CaptureStdout();
    // For an untracked key, diff prints nothing, returns no changes and reports currentVersion 0.
    // unchanged is false, so a missing entry is never mistaken for a match.
    const StateDiff d = tracker.diff("h/none", 4, kA);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(d.changes.empty());
    EXPECT_EQ(d.baseVersion, 4u);
    EXPECT_EQ(d.currentVersion, 0u);
    EXPECT_FALSE(d.unchanged);
}

TEST(RemoteStateTracker, DiffAgainstTrackedItemsWhateverTheBaseVersion) {
    RemoteStateTracker tracker;
    tracker.update("h/a", kA);
    tracker.update("h/a", kA);
    // baseVersion is only echoed back. The comparison is always against the stored items, so bases
    // 0, 1 and 7 all report unchanged.
    for (uint64_t base : {0u, 1u, 7u}) {
        const RemoteStateTracker::StateDiff same = tracker.diff("h/a", base, kA);
        EXPECT_TRUE(same.unchanged);
        EXPECT_TRUE(same.changes.empty());
        EXPECT_EQ(same.baseVersion, base);
        EXPECT_EQ(same.currentVersion, 1u);
    }
    const StateDiff other = tracker.diff("h/a", 1, kB);
    EXPECT_FALSE(other.unchanged);
    EXPECT_EQ(other.changes, (ItemMap{{"line:1", "c"}}));
    EXPECT_EQ(other.currentVersion, 1u);
    // diff leaves the tracker as it was.
    EXPECT_EQ(tracker.getIndex("h/a"), kA);
    EXPECT_EQ(tracker.getVersion("h/a"), 1u);
}

TEST(RemoteStateTracker, DiffReportsRemovalsAsEmptyValues) {
    RemoteStateTracker tracker;
    tracker.update("h/a", PayloadIndexer::index("a\nb\nc"));
    const StateDiff d = tracker.diff("h/a", 1, PayloadIndexer::index("a\nb"));
    EXPECT_FALSE(d.unchanged);
    EXPECT_EQ(d.changes, (ItemMap{{"line:2", ""}}));
}

}  // namespace
}  // namespace kvon
