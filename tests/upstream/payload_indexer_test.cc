/*
 * Tests for PayloadIndexer, which splits a text body into a map from "line:N" keys to line
 * contents and can rebuild the text, compare two maps and apply the changes. The round trip is
 * index, then rehydrate. Only a line feed splits lines, and a final line feed adds no item. The
 * map keeps its keys in byte-wise order, but rehydrate emits lines in numeric order. diff reports
 * a removed key as an empty value, and apply treats an empty value as removal. Both diff and index
 * print a summary line to stdout, which some tests capture and search.
 */
#include "upstream/payload_indexer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kvon {
namespace {

// Builds "L0\n" through "L11\n", with a final line feed, so that two-digit keys sort between
// "line:1" and "line:2".
std::string twelveLines() {
    std::string body;
    for (int i = 0; i < 12; ++i) body += "L" + std::to_string(i) + "\n";
    return body;
}

// One table row. rebuilt is the expected rehydrate output, which differs from body whenever body
// ends in a line feed, because that final line feed is dropped on the way through the items.
struct IndexCase {
    std::string name;
    std::string body;
    ItemMap items;
    std::string rebuilt;
};

// Lets gtest print a failing parameter by its name rather than by its raw fields.
void PrintTo(const IndexCase& c, std::ostream* os) {
    *os << c.name;
}

class IndexTable : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexTable, IndexesAndRebuilds) {
    const IndexCase& c = GetParam();
    // Each row checks both directions: body to items, then items back to rebuilt.
    const ItemMap items = PayloadIndexer::index(c.body);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(PayloadIndexer::rehydrate(items), c.rebuilt);
}

// "a\n\n" gives items "a" and "" and rebuilds as "a\n". A "\r" stays in the value, since only "\n"
// ends a line. An empty body gives no items, while "\n" alone gives one blank item.
INSTANTIATE_TEST_SUITE_P(
    Bodies, IndexTable,
    testing::Values(
        IndexCase{"ThreeLines",
                  "a\nb\nc",
                  {{"line:0", "a"}, {"line:1", "b"}, {"line:2", "c"}},
                  "a\nb\nc"},
        IndexCase{"FinalLineFeedAddsNoItem",
                  "a\nb\nc\n",
                  {{"line:0", "a"}, {"line:1", "b"}, {"line:2", "c"}},
                  "a\nb\nc"},
        IndexCase{"TrailingBlankLine", "a\n\n", {{"line:0", "a"}, {"line:1", ""}}, "a\n"},
        IndexCase{
            "BlankLinesInside",
            "\na\n\n\nb",
            {{"line:0", ""}, {"line:1", "a"}, {"line:2", ""}, {"line:3", ""}, {"line:4", "b"}},
            "\na\n\n\nb"},
        IndexCase{"CarriageReturnsStay",
                  "a\r\nb\r\n",
                  {{"line:0", "a\r"}, {"line:1", "b\r"}},
                  "a\r\nb\r"},
        IndexCase{"LoneCarriageReturnIsNoLineEnd", "a\rb", {{"line:0", "a\rb"}}, "a\rb"},
        IndexCase{"Empty", "", {}, ""}, IndexCase{"OnlyLineFeed", "\n", {{"line:0", ""}}, ""},
        IndexCase{"TwelveLinesInOrder",
                  twelveLines(),
                  {{"line:0", "L0"},
                   {"line:1", "L1"},
                   {"line:2", "L2"},
                   {"line:3", "L3"},
                   {"line:4", "L4"},
                   {"line:5", "L5"},
                   {"line:6", "L6"},
                   {"line:7", "L7"},
                   {"line:8", "L8"},
                   {"line:9", "L9"},
                   {"line:10", "L10"},
                   {"line:11", "L11"}},
                  "L0\nL1\nL2\nL3\nL4\nL5\nL6\nL7\nL8\nL9\nL10\nL11"}),
    [](const testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

TEST(PayloadIndexer, MapOrderIsByteWiseButRehydrateUsesLineOrder) {
    const ItemMap items = PayloadIndexer::index(twelveLines());
    std::vector<std::string> keys;
    for (const auto& [key, value] : items) keys.push_back(key);
    EXPECT_EQ(keys[1], "line:1");
    EXPECT_EQ(keys[2], "line:10");
    EXPECT_EQ(keys[3], "line:11");
    EXPECT_EQ(keys[4], "line:2");
}

// Line counts around powers of ten exercise every turn of the key-order walk.
TEST(PayloadIndexer, ManyLinesRoundTrip) {
    // A fixed seed keeps the random padding, and so every failure, reproducible.
    std::mt19937 random(7);
    for (int count : {1, 9, 10, 11, 99, 100, 101, 1000, 1234, 10001}) {
        std::string body;
        for (int i = 0; i < count; ++i) {
            // Each line starts with its own number and then has 0 to 4 'x' characters of padding,
            // so its content can be checked by prefix.
            body += std::to_string(i) + std::string(random() % 5, 'x');
            // No final line feed is added, because rehydrate would drop it and the round-trip
            // equality would fail.
            if (i + 1 < count) body += '\n';
        }
        const ItemMap items = PayloadIndexer::index(body);
        ASSERT_EQ(items.size(), static_cast<size_t>(count));
        // For count 1234, the item under keyFor(1233) must start with "1233", which proves that
        // the key numbering matches the line position.
        EXPECT_EQ(
            items.at(PayloadIndexer::keyFor(count - 1)).substr(0, std::to_string(count - 1).size()),
            std::to_string(count - 1));
        EXPECT_EQ(PayloadIndexer::rehydrate(items), body) << count;
    }
}

TEST(PayloadIndexer, RehydrateSkipsGapsAndPutsForeignKeysLast) {
    // Keys 0, 7 and 12 are well-formed line keys with gaps between them. "line:007" has a leading
    // zero, "line:" has no digits, "line:-1" has a sign, and the 20-digit key is too long, so all
    // four count as foreign, as does "other".
    const ItemMap items = {
        {"line:0", "a"}, {"line:7", "b"}, {"line:12", "c"}, {"line:007", "x"},
        {"other", "y"},  {"line:", "z"},  {"line:-1", "w"}, {"line:99999999999999999999", "v"}};
    // The well-formed lines come first in numeric order with the gaps skipped (a, b, c). The
    // foreign keys follow in byte-wise map order: "line:" < "line:-1" < "line:007" < "line:999..."
    // < "other", giving z, w, x, v, y.
    EXPECT_EQ(PayloadIndexer::rehydrate(items), "a\nb\nc\nz\nw\nx\nv\ny");
}

TEST(PayloadIndexer, KeysAndLineNumbers) {
    EXPECT_EQ(PayloadIndexer::keyFor(0), "line:0");
    EXPECT_EQ(PayloadIndexer::keyFor(11), "line:11");
    EXPECT_EQ(PayloadIndexer::lineOf("line:11"), 11u);
    // This is the largest uint64 value, yet a 20-digit number is rejected, while the 19-digit
    // value on the next line parses.
    EXPECT_EQ(PayloadIndexer::lineOf("line:18446744073709551615"), std::nullopt);  // 20 digits
    EXPECT_EQ(PayloadIndexer::lineOf("line:9999999999999999999"), 9999999999999999999u);
    // Leading zeros, trailing non-digits and a capitalised prefix are all rejected, so each line
    // number has exactly one key spelling.
    EXPECT_EQ(PayloadIndexer::lineOf("line:01"), std::nullopt);
    EXPECT_EQ(PayloadIndexer::lineOf("line:1a"), std::nullopt);
    EXPECT_EQ(PayloadIndexer::lineOf("Line:1"), std::nullopt);
}

// One diff row: changes is the expected diff output, and log is a substring that must appear in
// the printed summary.
struct DiffCase {
    std::string name;
    ItemMap base;
    ItemMap current;
    ItemMap changes;
    std::string log;
};

void PrintTo(const DiffCase& c, std::ostream* os) {
    *os << c.name;
}

class DiffTable : public testing::TestWithParam<DiffCase> {};

TEST_P(DiffTable, DiffsAndAppliesBack) {
    const DiffCase& c = GetParam();
    // diff prints its summary to stdout, so the test captures stdout around just that call.
    testing::internal::CaptureStdout();
    const ItemMap changes = PayloadIndexer::diff(c.base, c.current);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(changes, c.changes);
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    // Applying the changes gives current, less the items that became blank
    // (an empty value can only mean removal).
    ItemMap expected;
    for (const auto& [key, value] : c.current) {
        // A blank value in current survives only if base already held it blank: diff then sees no
        // change, and apply keeps the base copy. In LineBecomesBlank, line:1 goes from "b" to "",
        // so apply removes it and expected omits it.
        if (!value.empty() || (c.base.contains(key) && c.base.at(key).empty())) {
            expected.emplace(key, value);
        }
    }
    ItemMap applied = PayloadIndexer::apply(c.base, changes);
    EXPECT_EQ(applied, expected);
}

// The summary counts changed, added and removed keys against the base size. In the key-order case,
// line:0 changed, line:11 and line:3 were added, and line:1 and line:10 were removed, out of 4
// base items.
INSTANTIATE_TEST_SUITE_P(
    Maps, DiffTable,
    testing::Values(
        DiffCase{"Equal",
                 {{"line:0", "a"}, {"line:1", "b"}},
                 {{"line:0", "a"}, {"line:1", "b"}},
                 {},
                 "Diff: 0 changed, 0 added, 0 removed (of 2 total)"},
        DiffCase{"LastLineRemoved",
                 {{"line:0", "a"}, {"line:1", "b"}, {"line:2", "c"}},
                 {{"line:0", "a"}, {"line:1", "b"}},
                 {{"line:2", ""}},
                 "Diff: 0 changed, 0 added, 1 removed (of 3 total)"},
        DiffCase{"LineBecomesBlank",
                 {{"line:0", "a"}, {"line:1", "b"}},
                 {{"line:0", "a"}, {"line:1", ""}, {"line:2", "b"}},
                 {{"line:1", ""}, {"line:2", "b"}},
                 "Diff: 1 changed, 1 added, 0 removed (of 2 total)"},
        DiffCase{
            "ChangedAddedRemovedAcrossKeyOrder",
            {{"line:0", "a"}, {"line:1", "b"}, {"line:10", "k"}, {"line:2", "c"}},
            {{"line:0", "A"}, {"line:11", "l"}, {"line:2", "c"}, {"line:3", "d"}},
            {{"line:0", "A"}, {"line:1", ""}, {"line:10", ""}, {"line:11", "l"}, {"line:3", "d"}},
            "Diff: 1 changed, 2 added, 2 removed (of 4 total)"},
        DiffCase{"FromEmpty",
                 {},
                 {{"line:0", "a"}},
                 {{"line:0", "a"}},
                 "Diff: 0 changed, 1 added, 0 removed (of 0 total)"},
        DiffCase{"ToEmpty",
                 {{"line:0", "a"}},
                 {},
                 {{"line:0", ""}},
                 "Diff: 0 changed, 0 added, 1 removed (of 1 total)"},
        DiffCase{"ValuesDifferOnlyAfterEmbeddedNul",
                 {{"line:0", std::string("a\0b", 3)}},
                 {{"line:0", std::string("a\0c", 3)}},
                 {{"line:0", std::string("a\0c", 3)}},
                 "Diff: 1 changed, 0 added, 0 removed (of 1 total)"}),
    [](const testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

// diff yields line:1 "" and line:2 "b". apply drops line:1 because it is empty, and rehydrate
// skips the gap, so the rebuilt text is "a\nb".
TEST(PayloadIndexer, BlankLineInsertedIsLostOnRebuild) {
    const ItemMap base = PayloadIndexer::index("a\nb");
    const ItemMap current = PayloadIndexer::index("a\n\nb");
    const ItemMap rebuilt = PayloadIndexer::apply(base, PayloadIndexer::diff(base, current));
    EXPECT_EQ(PayloadIndexer::rehydrate(rebuilt), "a\nb");
}

TEST(PayloadIndexer, ApplyEdgeCases) {
    const ItemMap base = {{"line:0", "a"}, {"line:1", "b"}};
    EXPECT_EQ(PayloadIndexer::apply(base, {}), base);
    // Removing a key that base does not hold leaves base as it was.
    EXPECT_EQ(PayloadIndexer::apply(base, {{"line:5", ""}}), base);
    // One change set can overwrite an existing key, insert a new one and remove another at once.
    EXPECT_EQ(PayloadIndexer::apply(base, {{"line:1", "B"}, {"line:2", "c"}, {"line:0", ""}}),
              (ItemMap{{"line:1", "B"}, {"line:2", "c"}}));
}

TEST(PayloadIndexer, LogLines) {
    testing::internal::CaptureStdout();
    PayloadIndexer::index("");
    // "ab\ncd\n" gives 2 items, and rehydrate rebuilds "ab\ncd", which is 5 bytes because the
    // final line feed is gone.
    PayloadIndexer::rehydrate(PayloadIndexer::index("ab\ncd\n"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[PayloadIndexer]"), std::string::npos);
    EXPECT_NE(out.find("Indexed payload: 0 items\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Indexed payload: 2 items\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Rehydrated payload from 2 items (5 bytes)\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kvon
