// A seeded random walk of edits, requests from two requesting nodes and
// restarts of every node: the body a client receives is always the origin's.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "relay_fixture.h"

namespace kvon::test {
namespace {

class RandomRelayTest : public RelayTest {
protected:
    // The bed gets two requesters; the base SetUp starts the serving node and requester 0, and
    // this one adds requester 1.
    RandomRelayTest() : RelayTest(2) {}
    void SetUp() override {
        RelayTest::SetUp();
        bed.startRequester(1);
    }
};

// One random edit of a page held as lines (each without its LF).
struct Page {
    std::vector<std::string> lines;
    // finalLf decides whether the last line gets an end; crlf switches every end to CR LF.
    bool finalLf = true;
    bool crlf = false;

    std::string text() const {
        std::string out;
        const std::string end = crlf ? "\r\n" : "\n";
        for (size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            // For example, lines {"a","b"} with finalLf false and crlf false give "a\nb".
            if (i + 1 < lines.size() || finalLf) out += end;
        }
        return out;
    }

    void edit(std::mt19937& random, int serial) {
        // pick(n) is uniform over 0 to n-1; n must be at least 1, which the guards below and the
        // +1 on insert ensure.
        auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
        const std::string fresh = "<li>edit " + std::to_string(serial) + " " + std::string(pick(40), 'e');
        // Of eight outcomes, three replace a line, one inserts, one erases while keeping at least
        // one line, one blanks a line and one toggles the final LF; the last toggles CR LF one
        // time in four and appends otherwise.
        switch (pick(8)) {
            case 0: case 1: case 2:
                if (!lines.empty()) lines[pick(lines.size())] = fresh;
                break;
            case 3: lines.insert(lines.begin() + pick(lines.size() + 1), fresh); break;
            case 4: if (lines.size() > 1) lines.erase(lines.begin() + pick(lines.size())); break;
            case 5: if (!lines.empty()) lines[pick(lines.size())].clear(); break;
            case 6: finalLf = !finalLf; break;
            case 7: if (pick(4) == 0) crlf = !crlf; else lines.push_back(fresh); break;
        }
    }
};

TEST_F(RandomRelayTest, TwoHundredRandomStepsKeepEveryBodyExact) {
    // A fixed seed makes every run take the same walk.
    std::mt19937 random(20261215);
    auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    Page page;
    for (int i = 0; i < 120; ++i) page.lines.push_back("<p>paragraph " + std::to_string(i) + " text");
    std::map<std::string, int> kinds;

    for (int step = 0; step < 220; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Without an edit the page stays the same, so NoChange replies occur.
        if (chance(55)) page.edit(random, step);
        if (chance(3)) {
            bed.stopServing();
            bed.startServing();
        }
        const int requester = chance(50) ? 0 : 1;
        // Restarts the requester that is about to fetch in 2% of steps.
        if (chance(2)) {
            bed.stopRequester(requester);
            bed.startRequester(requester);
        }
        const SentReply reply = fetchExpecting(page.text(), requester);
        ++kinds[reply.kind];
        // Stops at the first failure, so one divergence does not flood later steps with errors.
        if (HasFailure()) break;
    }
    // The walk exercised every kind of reply.
    EXPECT_GT(kinds["Full"], 0);
    EXPECT_GT(kinds["Incremental"], 0);
    EXPECT_GT(kinds["NoChange"], 0);
    // Records the reply counts as test properties in the test's report.
    RecordProperty("full", kinds["Full"]);
    RecordProperty("incremental", kinds["Incremental"]);
    RecordProperty("nochange", kinds["NoChange"]);
}

}  // namespace
}  // namespace kvon::test
