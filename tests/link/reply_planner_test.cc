/*
 * Tests the planner that decides whether a serving node answers a requester with the full body, an
 * incremental set of changed items, or a no-change notice. ServingNode::serve runs one exchange in
 * a fixed order. The tracker versions the indexed body, recordBody stores the bytes and returns an
 * id, plan picks the kind from the requester's claim, and recordReply stores what that reply
 * leaves the requester holding. The Requester then applies the reply, or drops its entry when the
 * reply is lost. Because Requester mirrors the gateway's cache entry, each test can compare the
 * body the requester rebuilt with the body actually served. The tests use case tables, the per-URL
 * version limit, the byte budget, the requester limit and a seeded random walk.
 */
#include "link/reply_planner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sync/log_capture.h"
#include "upstream/body_rebuild.h"
#include "upstream/payload_indexer.h"
#include "upstream/remote_state_tracker.h"

namespace kvon {
namespace {

using Kind = ReplyPlan::Kind;
using test::quietly;

// Lets EXPECT_STREQ print kind names instead of enum integers on failure; "?" comes back only for
// a value outside the three enumerators.
const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::Full:
            return "Full";
        case Kind::Incremental:
            return "Incremental";
        case Kind::NoChange:
            return "NoChange";
    }
    return "?";
}

// A requesting node's cache entry for one URL, changed exactly as the
// gateway changes it for each kind of reply.
struct Requester {
    explicit Requester(std::string address) : address(std::move(address)) {}

    std::string address;
    // False means no cached entry, and claim() then reports 0.
    bool holds = false;
    uint64_t version = 0;
    std::string body;
    ItemMap items;

    // A requester without an entry claims 0, which the planner never vouches for (see
    // ClaimsItCannotVouchForGetFull), so every first exchange is Full.
    uint64_t claim() const { return holds ? version : 0; }

    // A Full reply resets the version to 1 rather than newVersion, matching the 1 that serve
    // records for Full. An Incremental reply applies only the changed items to the held items,
    // rebuilds the body from them and adopts the serving node's version. NoChange touches nothing.
    void take(const ReplyPlan& plan, const std::string& fullBody, uint64_t newVersion) {
        switch (plan.kind) {
            case Kind::Full:
                holds = true;
                version = 1;
                body = fullBody;
                items = PayloadIndexer::index(fullBody);
                break;
            case Kind::Incremental:
                items = PayloadIndexer::apply(items, plan.changes);
                body = rebuildBody(body, items);
                version = newVersion;
                break;
            case Kind::NoChange:
                break;
        }
    }
    // What the gateway does after a failed exchange.
    void forget() { *this = Requester(address); }
};

// The serving node's side of one request: fetch, version, plan, record, and
// the reply's effect on the requester unless the reply is lost.
class ServingNode {
  public:
    // The version and body id must exist before plan runs, and recordReply must follow plan so the
    // next plan sees what this reply left behind. A lost reply is still recorded on the serving
    // side; the requester's claim of 0 is what forces Full afterwards.
    ReplyPlan serve(Requester& requester, const std::string& key, const std::string& body,
                    bool replyLost = false) {
        ReplyPlan plan;
        quietly([&] {
            const uint64_t version = tracker.update(key, PayloadIndexer::index(body));
            const uint64_t id = planner.recordBody(key, body);
            plan = planner.plan(requester.address, key, requester.claim(), id);
            // For Full the recorded version is 1, the same value take gives the requester; other
            // kinds record the tracker's version for this body.
            planner.recordReply(requester.address, key, plan.kind,
                                plan.kind == Kind::Full ? 1 : version, id);
            if (replyLost)
                requester.forget();
            else
                requester.take(plan, body, version);
        });
        return plan;
    }

    RemoteStateTracker tracker;
    ReplyPlanner planner;
};

const std::string kKey = "origin.test/page";

// Each case starts on a fresh node, so the first serve is Full for the held body and only the
// second serve is under test. The expectations record what the item form can carry: blank lines,
// emptying the body and changes to the trailing line feed force Full, while changed, appended or
// removed non-blank lines go Incremental. Whatever the kind, the rebuilt body must equal the new
// one byte for byte.
TEST(ReplyPlanner, ChoosesTheReplyFromTheBodyTheRequesterHolds) {
    struct Case {
        const char* what;
        std::string held;
        std::string next;
        Kind expected;
    };
    const Case cases[] = {
        {"same bytes", "a\nb\nc\n", "a\nb\nc\n", Kind::NoChange},
        {"one line changed", "a\nb\nc\n", "a\nB\nc\n", Kind::Incremental},
        {"line appended", "a\nb\n", "a\nb\nc\n", Kind::Incremental},
        {"last line removed", "a\nb\nc\n", "a\nb\n", Kind::Incremental},
        {"CRLF line changed", "a\r\nb\r\n", "a\r\nB\r\n", Kind::Incremental},
        {"no final LF, line changed", "a\nb", "a\nB", Kind::Incremental},
        {"empty to one line without LF", "", "a", Kind::Incremental},
        {"blank line added", "a\nb\n", "a\n\nb\n", Kind::Full},
        {"line becomes blank", "a\nb\nc\n", "a\n\nc\n", Kind::Full},
        {"final LF added", "a\nb", "a\nb\n", Kind::Full},
        {"final LF removed", "a\nb\n", "a\nb", Kind::Full},
        {"emptied", "a\nb\n", "", Kind::Full},
        {"empty to one line with LF", "", "a\n", Kind::Full},
        {"second final LF added", "a\n", "a\n\n", Kind::Full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServingNode node;
        Requester requester("10.0.0.1");
        // ASSERT rather than EXPECT: if the setup reply is not Full, the second reply's kind means
        // nothing.
        ASSERT_EQ(node.serve(requester, kKey, c.held).kind, Kind::Full);
        const ReplyPlan plan = node.serve(requester, kKey, c.next);
        EXPECT_STREQ(nameOf(plan.kind), nameOf(c.expected));
        EXPECT_EQ(requester.body, c.next) << "the requester's body after the reply";
    }
}

// Only index 1 differs between "a\nb\nc\n" and "a\nB\nc\n", so changes holds the single item
// "line:1" to "B". The version goes from the 1 set by Full to the tracker's second version, 2.
TEST(ReplyPlanner, IncrementalCarriesOnlyTheChangedLine) {
    ServingNode node;
    Requester requester("10.0.0.1");
    node.serve(requester, kKey, "a\nb\nc\n");
    const ReplyPlan plan = node.serve(requester, kKey, "a\nB\nc\n");
    ASSERT_EQ(plan.kind, Kind::Incremental);
    EXPECT_EQ(plan.changes, (ItemMap{{"line:1", "B"}}));
    EXPECT_EQ(requester.version, 2u);
}

// Each case changes exactly one of address, URL or claim from the one recorded history entry, and
// the planner must fall back to Full for any of them.
TEST(ReplyPlanner, ClaimsItCannotVouchForGetFull) {
    struct Case {
        const char* what;
        std::string address;
        std::string key;
        uint64_t claim;
    };
    // The requester 10.0.0.1 holds body 1 of kKey under claim 1.
    const Case cases[] = {
        {"claim 0", "10.0.0.1", kKey, 0},
        {"claim other than the last reply left", "10.0.0.1", kKey, 2},
        {"unknown requester", "10.0.0.2", kKey, 1},
        {"URL never sent to the requester", "10.0.0.1", "origin.test/other", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyPlanner planner;
        const uint64_t id = planner.recordBody(kKey, "a\n");
        planner.recordReply("10.0.0.1", kKey, Kind::Full, 1, id);
        // For the other-URL case this records that URL's body, so the plan has a valid current id
        // even though the requester was never sent it.
        const uint64_t current = planner.recordBody(c.key, "a\n");
        EXPECT_EQ(planner.plan(c.address, c.key, c.claim, current).kind, Kind::Full);
    }
}

// After the Incremental the recorded claim is 2, so a stale claim of 1 cannot be vouched for.
// recordBody returns the existing id for the same bytes, so claim 2 gets NoChange.
TEST(ReplyPlanner, OldClaimAfterAnIncrementalGetsFull) {
    ServingNode node;
    Requester requester("10.0.0.1");
    node.serve(requester, kKey, "a\nb\n");
    ASSERT_EQ(node.serve(requester, kKey, "a\nB\n").kind, Kind::Incremental);
    const uint64_t id = node.planner.recordBody(kKey, "a\nB\n");
    EXPECT_EQ(node.planner.plan("10.0.0.1", kKey, 1, id).kind, Kind::Full);
    EXPECT_EQ(node.planner.plan("10.0.0.1", kKey, 2, id).kind, Kind::NoChange);
}

TEST(ReplyPlanner, RequesterLeftWithTheUpstreamFailureGetsFull) {
    ReplyPlanner planner;
    // kUnknownBody records a reply without knowing which bytes the requester holds, so even a
    // matching claim of 1 gets Full.
    planner.recordReply("10.0.0.1", kKey, Kind::Full, 1, ReplyPlanner::kUnknownBody);
    const uint64_t id = planner.recordBody(kKey, "a\n");
    EXPECT_EQ(planner.plan("10.0.0.1", kKey, 1, id).kind, Kind::Full);
}

TEST(ReplyPlanner, NoChangeLeavesTheRequestersClaimAsItWas) {
    ReplyPlanner planner;
    const uint64_t id = planner.recordBody(kKey, "a\n");
    planner.recordReply("10.0.0.1", kKey, Kind::Full, 1, id);
    // The notice carries the serving node's version, which the gateway does
    // not record.
    planner.recordReply("10.0.0.1", kKey, Kind::NoChange, 7, id);
    // The claim stays 1 after the notice, and a requester claiming the notice's 7 gets Full.
    EXPECT_EQ(planner.plan("10.0.0.1", kKey, 1, id).kind, Kind::NoChange);
    EXPECT_EQ(planner.plan("10.0.0.1", kKey, 7, id).kind, Kind::Full);
}

// Two requesters fetch different bodies of the same URL. Their equal claims must still be told
// apart by address.
TEST(ReplyPlanner, RequestersAreTrackedApart) {
    ServingNode node;
    Requester first("10.0.0.1"), second("10.0.0.2");
    node.serve(first, kKey, "a\nb\n");
    node.serve(second, kKey, "a\nB\n");
    // Both claim version 1, for different bodies.
    ASSERT_EQ(first.claim(), second.claim());
    EXPECT_EQ(node.serve(first, kKey, "a\nB\n").kind, Kind::Incremental);
    EXPECT_EQ(node.serve(second, kKey, "a\nB\n").kind, Kind::NoChange);
    EXPECT_EQ(first.body, "a\nB\n");
    EXPECT_EQ(second.body, "a\nB\n");
}

// Per iteration the URL gets newer + 1 bodies. With newer = kMaxVersionsPerKey - 1 that is exactly
// the limit, body 0 is still held and the reply is Incremental; one more body pushes body 0 out
// and the reply becomes Full. The rebuilt body is right either way.
TEST(ReplyPlanner, BodiesBeyondTheVersionLimitTurnIntoFull) {
    // The requester holds body 0; bodies 1 .. newer follow for the URL.
    for (size_t newer : {ReplyPlanner::kMaxVersionsPerKey - 1, ReplyPlanner::kMaxVersionsPerKey}) {
        SCOPED_TRACE(newer);
        ServingNode node;
        Requester requester("10.0.0.1"), other("10.0.0.2");
        node.serve(requester, kKey, "a\nbody 0\n");
        for (size_t i = 1; i < newer; ++i)
            node.serve(other, kKey, "a\nbody " + std::to_string(i) + "\n");
        const std::string last = "a\nbody " + std::to_string(newer) + "\n";
        const Kind expected =
            newer < ReplyPlanner::kMaxVersionsPerKey ? Kind::Incremental : Kind::Full;
        EXPECT_STREQ(nameOf(node.serve(requester, kKey, last).kind), nameOf(expected));
        EXPECT_EQ(requester.body, last);
    }
}

// Each big body is just over half the byte budget, so one fits beside kKey's bodies and two do
// not. In the second iteration kKey's held body is the least recently recorded one, so it is the
// one evicted and the plan turns Full.
TEST(ReplyPlanner, OtherUrlsBeyondTheByteBudgetPushTheLeastRecentOut) {
    const std::string half(ReplyPlanner::kMaxHistoryBytes / 2 + 1, 'x');
    for (const size_t bigUrls : {1, 2}) {
        SCOPED_TRACE(bigUrls);
        ReplyPlanner planner;
        quietly([&] {
            const uint64_t held = planner.recordBody(kKey, "a\nb\n");
            planner.recordReply("10.0.0.1", kKey, Kind::Full, 1, held);
            for (size_t i = 0; i < bigUrls; ++i)
                planner.recordBody("origin.test/big" + std::to_string(i), half);
            const uint64_t current = planner.recordBody(kKey, "a\nB\n");
            const Kind expected = bigUrls == 1 ? Kind::Incremental : Kind::Full;
            EXPECT_STREQ(nameOf(planner.plan("10.0.0.1", kKey, 1, current).kind), nameOf(expected));
        });
    }
}

// The second body alone is kMaxHistoryBytes + 3 bytes, over the budget. The earlier small body is
// dropped while the newest is kept, so only the requester holding the newest body gets NoChange.
TEST(ReplyPlanner, OneUrlBeyondTheByteBudgetKeepsOnlyItsLatestBody) {
    ReplyPlanner planner;
    quietly([&] {
        const uint64_t small = planner.recordBody(kKey, "a\nb\n");
        planner.recordReply("10.0.0.1", kKey, Kind::Full, 1, small);
        const uint64_t huge =
            planner.recordBody(kKey, std::string(ReplyPlanner::kMaxHistoryBytes, 'x') + "\nb\n");
        planner.recordReply("10.0.0.2", kKey, Kind::Full, 1, huge);
        EXPECT_EQ(planner.plan("10.0.0.1", kKey, 1, huge).kind, Kind::Full);
        EXPECT_EQ(planner.plan("10.0.0.2", kKey, 1, huge).kind, Kind::NoChange);
    });
}

// Records kMaxViews + 1 requesters under the address strings "10.0.0" to "10.0.N". The first
// recorded is forgotten; the second survives.
TEST(ReplyPlanner, RequestersBeyondTheViewLimitForgetTheLeastRecent) {
    ReplyPlanner planner;
    const uint64_t id = planner.recordBody(kKey, "a\n");
    for (size_t i = 0; i <= ReplyPlanner::kMaxViews; ++i)
        planner.recordReply("10.0." + std::to_string(i), kKey, Kind::Full, 1, id);
    EXPECT_EQ(planner.plan("10.0.0", kKey, 1, id).kind, Kind::Full);
    EXPECT_EQ(planner.plan("10.0.1", kKey, 1, id).kind, Kind::NoChange);
}

// Ids are per URL and per exact bytes: the CRLF variant gets a new id, and the same bytes under
// another URL do not reuse it.
TEST(ReplyPlanner, RecordBodyReturnsTheSameIdForEqualBytes) {
    ReplyPlanner planner;
    const uint64_t first = planner.recordBody(kKey, "a\n");
    EXPECT_NE(first, ReplyPlanner::kUnknownBody);
    EXPECT_EQ(planner.recordBody(kKey, "a\n"), first);
    const uint64_t changed = planner.recordBody(kKey, "a\r\n");
    EXPECT_NE(changed, first);
    EXPECT_EQ(planner.recordBody(kKey, "a\r\n"), changed);
    EXPECT_NE(planner.recordBody("origin.test/other", "a\r\n"), changed);
}

// Edits that items can and cannot carry, for the random walk below.
std::string edited(std::string body, std::mt19937& random) {
    static const char* const kLines[] = {"alpha", "beta", "", "gamma\r", "delta delta"};
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        const size_t end = body.find('\n', start);
        // When no LF remains, substr with npos takes the rest of the body.
        lines.push_back(body.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? body.size() : end + 1;
    }
    bool finalLf = !body.empty() && body.back() == '\n';
    // Uniform in [0, n-1]. Callers pass n of at least 1: cases 1 and 3 check for empty lines, and
    // case 2 uses size + 1.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    const std::string line = kLines[pick(std::size(kLines))];
    switch (pick(6)) {
        case 0:
            break;  // unchanged
        case 1:
            if (!lines.empty()) lines[pick(lines.size())] = line;
            break;
        case 2:
            lines.insert(lines.begin() + pick(lines.size() + 1), line);
            break;
        case 3:
            if (!lines.empty()) lines.erase(lines.begin() + pick(lines.size()));
            break;
        case 4:
            finalLf = !finalLf;
            break;
        case 5:
            lines.push_back(line);
            break;
    }
    std::string out;
    // Joins lines with LF between them. No lines and a set finalLf yield "\n".
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    if (finalLf) out += '\n';
    return out;
}

// The fixed seed makes the 3000-step walk reproducible. Lost replies (about one in ten) are not
// checked, because the requester then holds nothing; the next delivered reply must bring it back
// to the exact body.
TEST(ReplyPlanner, RandomEditsAndLostRepliesNeverLeaveAWrongBody) {
    std::mt19937 random(20240501);
    ServingNode node;
    const std::string keys[] = {"origin.test/a", "origin.test/b"};
    const std::vector<Requester> requesters = {Requester("10.0.0.1"), Requester("10.0.0.2"),
                                               Requester("10.0.0.3")};
    // Each URL gets its own copy of the three requesters, because a Requester models the cache
    // entry for one URL only.
    std::vector<std::vector<Requester>> views(std::size(keys), requesters);
    std::string bodies[std::size(keys)] = {"alpha\nbeta\n", "gamma"};
    size_t counts[3] = {};
    for (int step = 0; step < 3000; ++step) {
        const size_t k = random() % std::size(keys);
        Requester& requester = views[k][random() % requesters.size()];
        bodies[k] = edited(bodies[k], random);
        const bool lost = random() % 10 == 0;
        const ReplyPlan plan = node.serve(requester, keys[k], bodies[k], lost);
        // counts has one slot per Kind, indexed by the enum's underlying value.
        ++counts[static_cast<int>(plan.kind)];
        if (!lost) {
            ASSERT_EQ(requester.body, bodies[k]) << "step " << step;
        }
    }
    // The walk exercised every kind of reply.
    for (size_t count : counts) EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace kvon
