// Two nodes end to end: every body a local client receives through the relay
// equals the origin's file byte for byte, whichever reply carried it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "core/unique_fd.h"
#include "relay_fixture.h"

namespace kvon::test {
namespace {

using namespace std::chrono_literals;

// The first fetch has nothing to build on, so it is Full. A repeat is NoChange: the serving node
// reports 49 bytes on the wire, and the requester logs wire=17 for it.
TEST_F(RelayTest, FirstFetchIsFullAndAnUnchangedPageIsA49ByteNoChange) {
    const std::string page = numberedPage(200);
    EXPECT_EQ(fetchExpecting(page).kind, "Full");
    const SentReply again = fetchExpecting(page);
    EXPECT_EQ(again.kind, "NoChange");
    EXPECT_EQ(again.wireBytes, 49u);
    EXPECT_NE(bed.requester(0)->output().find("NoChange response: wire=17 bytes"), std::string::npos);
}

TEST_F(RelayTest, OneLineChangedInA100KBPageTravelsAsAnIncrementalUnder1KB) {
    std::string page = numberedPage(1700);
    // Each numbered line is 60 characters plus LF, so 1700 lines give 103,700 bytes.
    ASSERT_GT(page.size(), 100'000u);
    fetchExpecting(page);
    // Replaces the 9 characters with 9 others, so exactly one line changes and the size stays the
    // same.
    page.replace(page.find("line 850 "), 9, "LINE 850 ");
    const SentReply reply = fetchExpecting(page);
    EXPECT_EQ(reply.kind, "Incremental");
    EXPECT_LT(reply.wireBytes, 1024u);
}

struct Edit {
    const char* name;
    std::string before;
    std::string after;
    const char* expectedKind;  // what the serving node can send exactly
};


TEST_F(RelayTest, EditsThatLineItemsCannotCarryStillArriveExactly) {
    const std::string base = numberedPage(300);
    std::string blank = base;
    blank.replace(blank.find("<p>line 150 "), 60, "");
    std::string topInserted = "<p>a new first line\n" + base;
    std::string deleted = base.substr(0, base.find("<p>line 290 "));
    std::string crlf;
    // Rewrites each LF-terminated line with CR LF; every line of base ends in LF, so none is lost.
    for (size_t at = 0, next; (next = base.find('\n', at)) != std::string::npos; at = next + 1)
        crlf += base.substr(at, next - at) + "\r\n";
    std::string crlfChanged = crlf;
    crlfChanged.replace(crlfChanged.find("line 7 "), 7, "LINE 7 ");

    const std::vector<Edit> edits = {
        {"a line made blank", base, blank, "Full"},
        {"a final LF removed", base, base.substr(0, base.size() - 1), "Full"},
        {"a final LF added", base.substr(0, base.size() - 1), base, "Full"},
        {"CR LF line ends, one line changed", crlf, crlfChanged, "Incremental"},
        {"a line inserted at the top", base, topInserted, "Full"},
        {"lines deleted at the end", base, deleted, "Incremental"},
        {"no final LF, one line changed", "a\nb\nc" + base + "z", "a\nB\nc" + base + "z", "Incremental"},
    };
    int n = 0;
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        // Each edit gets its own path, so its history stays separate from the other edits'.
        const std::string path = "/edit" + std::to_string(n++) + ".html";
        // Fetching the old version first gives the requester a body for the edited reply to build
        // on.
        fetchExpecting(edit.before, 0, path);
        EXPECT_EQ(fetchExpecting(edit.after, 0, path).kind, edit.expectedKind);
        // And the next request still builds on the right body.
        EXPECT_EQ(fetchExpecting(edit.after, 0, path).kind, "NoChange");
    }
}

TEST_F(RelayTest, OriginDownGetsTheUpstreamFailureThenRecovers) {
    const std::string page = numberedPage(50);
    fetchExpecting(page);
    bed.stopOrigin();
    const FetchResult down = bed.fetch(0, "/page.html");
    // With the origin down the serving node answers 502 with this body.
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, "Upstream fetch failed");
    ASSERT_TRUE(bed.startOrigin());
    // The client now caches the failure's body: the next reply must not build on the page.
    EXPECT_EQ(fetchExpecting(page).kind, "Full");
}

TEST_F(RelayTest, ServingNodeDownGetsTheGenericBadGateway) {
    bed.stopServing();
    const FetchResult result = bed.fetch(0, "/page.html");
    EXPECT_EQ(result.status, 502);
    EXPECT_EQ(result.body, "502: Bad Gateway");
}

// A listener in the serving node's namespace on the peer port accepts connections and keeps them
// open without ever sending.
TEST_F(RelayTest, PeerThatAcceptsButNeverAnswersTheHandshakeIsABadGatewayWithinTheBound) {
    bed.stopServing();
    // A listener on the peer port that takes connections and says nothing.
    TempDir scratch;
    DaemonProcess silent(SandboxOptions{
        scratch.path(), "", bed.servingNamespace(), "",
        {"/usr/bin/python3", "-c",
         "import socket,time\n"
         "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind(('0.0.0.0',4443));s.listen(16)\nc=[]\n"
         "while True: c.append(s.accept())\n"}});
    // Gives the listener time to bind; it signals no readiness.
    std::this_thread::sleep_for(500ms);
    const FetchResult result = bed.fetch(0, "/page.html");
    EXPECT_EQ(result.status, 502);
    EXPECT_LT(result.seconds, 15.0);
    // A second request through the same requesting node must succeed at once, so it is not stuck
    // behind the failed one.
    const FetchResult local = bed.fetch(0, "/x", "localhost");
    EXPECT_EQ(local.status, 200);
    EXPECT_LT(local.seconds, 1.0) << "the requesting node is free again at once";
}

TEST_F(RelayTest, PeerThatNeverRepliesIsAGatewayTimeoutAndTheNodeAnswersTheNextRequestAtOnce) {
    // The serving node takes the request, then waits on an origin that
    // accepts and never answers, so no reply comes within the bound.
    bed.stopOrigin();
    TempDir scratch;
    // Replaces the origin with a listener that accepts and never answers, so the serving node
    // waits on it.
    DaemonProcess silentOrigin(SandboxOptions{
        scratch.path(), "", bed.servingNamespace(), "",
        {"/usr/bin/python3", "-c",
         "import socket\n"
         "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind(('10.77.0.1',80));s.listen(16)\nc=[]\n"
         "while True: c.append(s.accept())\n"}});
    std::this_thread::sleep_for(500ms);
    const FetchResult result = bed.fetch(0, "/page.html");
    EXPECT_EQ(result.status, 504);
    // The body ends in CR LF, and it arrives after more than 9 s but under 15 s.
    EXPECT_EQ(result.body, "504: Gateway Timeout\r\n");
    EXPECT_GT(result.seconds, 9.0);
    EXPECT_LT(result.seconds, 15.0);
    const FetchResult local = bed.fetch(0, "/x", "localhost");
    EXPECT_EQ(local.status, 200);
    EXPECT_LT(local.seconds, 1.0);
}

TEST_F(RelayTest, IdleTruncatedAndTricklingClientsDoNotHoldEitherNode) {
    // 100 idle peers, peers that stop inside the handshake or the frame, and
    // one that trickles a byte a second, all on the serving node's peer port.
    TempDir scratch;
    // Holds 100 idle connections, three more that sent partial frames of 1, 20 and 37 bytes, and
    // one that sends a byte a second. It prints ready, then sleeps 60 s to keep them all open
    // during the test.
    DaemonProcess abusers(SandboxOptions{
        scratch.path(), "", bed.servingNamespace(), "",
        {"/usr/bin/python3", "-c",
         "import socket,threading,time,struct\n"
         "def conn():\n"
         "  s=socket.create_connection(('10.77.0.1',4443));return s\n"
         "held=[conn() for _ in range(100)]\n"
         "for n in (1,20,37):\n"
         "  s=conn();s.sendall(b'VESK'+b'\\0'*(n-4) if n>4 else b'V');held.append(s)\n"
         "def trickle():\n"
         "  s=conn()\n"
         "  for b in b'VESK\\0\\1'+b'x'*32:\n"
         "    s.send(bytes([b]));time.sleep(1)\n"
         "threading.Thread(target=trickle,daemon=True).start()\n"
         "print('ready',flush=True)\n"
         "time.sleep(60)\n"}});
    // On a timeout, the listener's output is shown.
    ASSERT_TRUE(abusers.waitForOutput("ready", 10s)) << abusers.output();

    // And 100 local clients that connect and say nothing.
    std::vector<UniqueFd> silentLocals;
    // 100 local socket connections to the requester that never send; the vector keeps them open
    // until the test ends.
    for (int i = 0; i < 100; ++i) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                      bed.requester(0)->socketPath().c_str());
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        silentLocals.push_back(std::move(fd));
    }

    const std::string page = numberedPage(100);
    // Each fetch must still succeed in under 10 s while every held connection stays open.
    for (int i = 0; i < 3; ++i) {
        bed.setPage("/page.html", page);
        const FetchResult result = bed.fetch(0, "/page.html");
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, page);
        EXPECT_LT(result.seconds, 10.0);
    }
}

TEST_F(RelayTest, RestartsOfEitherNodeNeverLeaveAStaleBody) {
    std::string page = numberedPage(400);
    fetchExpecting(page);
    bed.stopServing();
    bed.startServing();
    page.replace(page.find("line 10 "), 8, "LINE 10 ");
    // The Full reply is the base for the next edit, which then travels as Incremental.
    EXPECT_EQ(fetchExpecting(page).kind, "Full") << "a restarted serving node knows nothing of the requester";
    page.replace(page.find("line 20 "), 8, "LINE 20 ");
    EXPECT_EQ(fetchExpecting(page).kind, "Incremental");

    bed.stopRequester(0);
    bed.startRequester(0);
    // After this Full, the requester holds the page again, so a repeat is NoChange.
    EXPECT_EQ(fetchExpecting(page).kind, "Full") << "a restarted requester holds nothing";
    EXPECT_EQ(fetchExpecting(page).kind, "NoChange");
}

class TwoRequesterRelayTest : public RelayTest {
protected:
    // The bed gets two requesters; SetUp starts the second after the base starts the first.
    TwoRequesterRelayTest() : RelayTest(2) {}
    void SetUp() override {
        RelayTest::SetUp();
        bed.startRequester(1);
    }
};

TEST_F(TwoRequesterRelayTest, InterleavedRequestersEachGetTheCurrentPage) {
    std::string page = numberedPage(500);
    fetchExpecting(page, 0);
    for (int round = 0; round < 6; ++round) {
        page.replace(page.find("line " + std::to_string(round * 50 + 3) + " "), 4, "LINE");
        // Both requesters fetch each version, alternating which goes first.
        fetchExpecting(page, round % 2);
        fetchExpecting(page, (round + 1) % 2);
        // The stored page keeps no tail, so requester 1's next fetch must recover from the tailed
        // body.
        if (round == 3) fetchExpecting(page + "tail\n", 1);
    }
}

}  // namespace
}  // namespace kvon::test
