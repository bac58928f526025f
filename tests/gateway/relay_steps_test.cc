// The gateway's road to a serving node, against a scripted serving node on
// 127.0.0.1:4443 and a real dnsmasq that resolves the test host to it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/http_interpreter.h"
#include "gateway/http_replies.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "sync/log_capture.h"
#include "sync/response_frame.h"
#include "upstream/payload_indexer.h"
#include "upstream/test_servers.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;
using test::captureLog;
using test::quietly;

const std::string kHost = "peer.test";
const std::string kPageType = "text/html; charset=utf-8";
constexpr uint16_t kPeerPort = 4443;

// What the scripted serving node does after it has read a request delta.
struct PeerAction {
    enum class Kind {
        Reply,    // sends plaintext as the reply frame
        Close,    // closes without a reply
        Garbage,  // sends a frame that does not open
        Silent,   // says nothing until the requester gives up and closes
    };
    Kind kind = Kind::Reply;
    // Sent only for Reply; the other kinds ignore it.
    Bytes plaintext;
};

// answer seals the plaintext with the session's keys before sending, so any bytes can be tried as
// a reply body.
PeerAction reply(Bytes plaintext) {
    return {PeerAction::Kind::Reply, std::move(plaintext)};
}
PeerAction fullReply(uint64_t stateId, uint16_t status, const std::string& type,
                     const std::string& body) {
    return reply(makeFullFrame(ResponseDelta(stateId, status, type, body)));
}
PeerAction pageReply(const std::string& body) {
    // Every page reply uses StateID 300 and status 200.
    return fullReply(300, 200, kPageType, body);
}
PeerAction noChangeReply(uint64_t stateId, uint64_t version) {
    return reply(makeNoChangeFrame({stateId, version}));
}

// A serving node played by a script: serves one connection after another,
// each with the next action, and keeps the deltas it received.
class ScriptedServingNode {
  public:
    ScriptedServingNode() {
        // SO_REUSEADDR lets each test bind the same port again right after the previous test's
        // node has closed it.
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPeerPort);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                0 ||
            ::listen(listener_.get(), 8) != 0) {
            // Without a listener no thread is started, and the destructor's joinable check covers
            // that case.
            ADD_FAILURE() << "cannot listen on " << kPeerPort << ": " << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServingNode() {
        // serve checks stop_ between waits of at most 50 ms, so the join returns soon after. The
        // exception is a connection still being answered, which may run until its 30-second
        // deadline.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    void then(PeerAction action) {
        // Actions are used up one per accepted connection, in the order they were given.
        std::lock_guard lock(mutex_);
        actions_.push_back(std::move(action));
    }
    std::vector<Delta> received() const {
        // Returns a copy taken under the lock, because the serving thread appends to received_.
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void serve() {
        // Connections are served one at a time on this thread; a second requester waits in the
        // listen backlog.
        while (!stop_) {
            // The short wait is what lets serve notice stop_; a timeout just goes round the loop
            // again.
            if (waitReadable(listener_.get(), deadlineAfter(50ms)) != IoStatus::Ok) continue;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) answer(connection.get());
        }
    }

    void answer(int fd) {
        SessionCrypto crypto;
        const Deadline deadline = deadlineAfter(30s);
        Bytes request;
        // A failed handshake or an unreadable request frame ends the connection with nothing
        // recorded.
        if (!handshakeAsResponder(fd, crypto, deadline, "Peer") ||
            !readSealedFrame(fd, crypto, &request, deadline))
            return;
        PeerAction action;
        {
            std::lock_guard lock(mutex_);
            // The delta is recorded before any action is taken, so lastClaim sees the claim even
            // when no action is queued. With none queued, returning closes the connection.
            received_.push_back(Delta::deserialize(request));
            if (actions_.empty()) return;
            action = std::move(actions_.front());
            actions_.pop_front();
        }
        // The action runs outside the lock, so a slow action does not block then or received.
        switch (action.kind) {
            case PeerAction::Kind::Reply:
                writeSealedFrame(fd, crypto, action.plaintext, deadline, "Peer");
                break;
            case PeerAction::Kind::Close:
                break;
            case PeerAction::Kind::Garbage: {
                // Four header bytes and 40 filler bytes, written raw and not sealed with the
                // session's keys.
                Bytes frame = {40, 0, 0, 0};
                frame.resize(frame.size() + 40, 0x5A);
                writeAll(fd, frame, deadline);
                break;
            }
            case PeerAction::Kind::Silent: {
                uint8_t piece[64];
                IoStatus status;
                // Reads and discards until the requester closes, a read fails, or the 30-second
                // deadline passes.
                while (readSome(fd, piece, deadline, &status) > 0) {
                }
                break;
            }
        }
    }

    UniqueFd listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::deque<PeerAction> actions_;
    std::vector<Delta> received_;
    std::thread thread_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string okReply(const std::string& type, const std::string& body) {
    // The gateway's 200 reply puts Content-Type before Content-Length, in the opposite order to
    // the local reply.
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", type,
                       body.size(), body);
}

class RelayStepsTest : public testing::Test {
  protected:
    void SetUp() override {
        // The test stops at once if either the private network or dnsmasq is not ready.
        ASSERT_TRUE(test::enterPrivateNetwork());
        dnsmasq = std::make_unique<test::Dnsmasq>(
            53, std::vector<std::string>{"--address=/" + kHost + "/127.0.0.1"});
        ASSERT_TRUE(dnsmasq->ready());
        quietly([&] {
            stateStore = std::make_unique<murkdb::MurkDB>(dir.file("stateregistry.db"));
            deltaStore = std::make_unique<murkdb::MurkDB>(dir.file("deltas.db"));
        });
        registry = std::make_unique<DeltaRegistry>(*deltaStore);
        interpreter = std::make_unique<HttpInterpreter>(*registry, *stateStore, transport, cache);
        // The peer is created last and reset first in TearDown, so its thread has stopped before
        // the interpreter and stores are destroyed.
        peer = std::make_unique<ScriptedServingNode>();
    }
    void TearDown() override {
        quietly([&] {
            peer.reset();
            interpreter.reset();
            stateStore.reset();
            deltaStore.reset();
        });
    }

    // One local request for path on the test host; its log lines in *log.
    std::string get(const std::string& path, std::vector<std::string>* log = nullptr) {
        std::string text;
        const std::vector<std::string> lines = captureLog([&] {
            // Session local, with Host set to kHost, so the request goes through DNS to the
            // scripted node.
            text = interpreter->handleRequest(
                "local", fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, kHost));
        });
        if (log) *log = lines;
        return text;
    }

    // The version the last request claimed, as the serving node received it.
    uint64_t lastClaim() const {
        const std::vector<Delta> deltas = peer->received();
        EXPECT_FALSE(deltas.empty());
        // ~0ull stands for no received delta; it matches no expected claim, so the comparison in
        // the caller fails as well.
        return deltas.empty() ? ~0ull : deltas.back().cachedVersion;
    }

    const CacheEntry* cached(const std::string& path) const {
        // std::as_const selects the const overload of get; the key is the host followed directly
        // by the path.
        return std::as_const(cache).get(kHost + path);
    }

    test::TempDir dir;
    std::unique_ptr<test::Dnsmasq> dnsmasq;
    std::unique_ptr<murkdb::MurkDB> stateStore, deltaStore;
    std::unique_ptr<DeltaRegistry> registry;
    DnsResolver resolver{"127.0.0.1", 53};
    RemoteTransport transport{resolver};
    ResponseCache cache;
    std::unique_ptr<HttpInterpreter> interpreter;
    std::unique_ptr<ScriptedServingNode> peer;
};

TEST_F(RelayStepsTest, FullReplyIsPassedOnAndCachedAsVersion1) {
    struct Case {
        const char* what;
        uint16_t status;
        std::string type;
        std::string body;
        std::string expected;
    };
    // Any status other than 200 is written with the reason text Bad Gateway, as the 404 case
    // shows, while the type and body pass through unchanged.
    const Case cases[] = {
        {"page", 200, kPageType, "<p>hi</p>\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 10\r\n\r\n"
         "<p>hi</p>\n"},
        {"empty page", 200, kPageType, "",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n\r\n"},
        {"upstream failure", 502, "text/plain", "Upstream fetch failed",
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
         "Upstream fetch failed"},
        {"any status but 200", 404, "text/html", "gone",
         "HTTP/1.1 404 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\ngone"},
    };
    // n is increased before the StateID is made, so the first case uses /full0 and StateID 41.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fmt::format("/full{}", n++);
        const ResponseDelta sent(40 + n, c.status, c.type, c.body);
        peer->then(reply(makeFullFrame(sent)));
        std::vector<std::string> log;
        EXPECT_EQ(get(path, &log), c.expected);
        // The first request for a path claims version 0, because nothing is cached for it yet.
        EXPECT_EQ(lastClaim(), 0u);
        // One type byte, the fixed-size fields, then the type and the body; for the page case that
        // is 1 + kFixedSize + 24 + 10.
        const size_t wire = 1 + ResponseDelta::kFixedSize + c.type.size() + c.body.size();
        EXPECT_TRUE(contains(log, fmt::format("[HTTP] Full response: status={}, payload={} bytes, "
                                              "wire={} bytes (cached, baseline)",
                                              c.status, c.body.size(), wire)));
        const CacheEntry* entry = cached(path);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->version, 1u);
        EXPECT_EQ(entry->stateId, sent.stateId);
        EXPECT_EQ(entry->url, kHost + path);
        EXPECT_EQ(entry->contentType, c.type);
        EXPECT_EQ(entry->body, c.body);
        // The cached items are exactly what PayloadIndexer makes of the body.
        EXPECT_EQ(entry->items, PayloadIndexer::index(c.body));

        // Every later request for the key claims that version.
        peer->then(noChangeReply(1, 1));
        get(path);
        EXPECT_EQ(lastClaim(), 1u);
    }
}

TEST_F(RelayStepsTest, IncrementalIsAppliedToTheCachedItemsKeepingTheFinalLf) {
    peer->then(pageReply("a\nb\nc\n"));
    get("/p");
    // The reply's StateID 9 and version 4 become the cache entry's. line:1 replaces b, and line:3,
    // beyond the three cached lines, adds d after them.
    const IncrementalDelta changes(9, 1, 4, 200, kPageType, {{"line:1", "B"}, {"line:3", "d"}});
    const Bytes frame = makeIncrementalFrame(changes);
    peer->then(reply(frame));
    std::vector<std::string> log;
    // The rebuilt page has four lines, 8 bytes in all, and it keeps its final LF.
    EXPECT_EQ(get("/p", &log), okReply(kPageType, "a\nB\nc\nd\n"));
    // The incremental request itself claimed version 1, the version of the full reply.
    EXPECT_EQ(lastClaim(), 1u);
    // The wire was larger than the page here, so the saving is negative.
    const int64_t saved = 8 - static_cast<int64_t>(frame.size());
    // The percentage is one minus wire over rehydrated size, so a 12-byte wire would, for example,
    // log -50.0% against the 8-byte page.
    EXPECT_TRUE(
        contains(log, fmt::format("[HTTP] Incremental response: 2 entries changed, wire={} bytes, "
                                  "rehydrated=8 bytes, saved={} bytes ({:.1f}% reduction)",
                                  frame.size(), saved, (1.0 - frame.size() / 8.0) * 100.0)))
        << testing::PrintToString(log);
    ASSERT_LT(saved, 0);

    const CacheEntry* entry = cached("/p");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->version, 4u);
    EXPECT_EQ(entry->stateId, 9u);
    EXPECT_EQ(entry->body, "a\nB\nc\nd\n");
    EXPECT_EQ(entry->items, PayloadIndexer::index("a\nB\nc\nd\n"));

    peer->then(noChangeReply(10, 4));
    get("/p");
    // The next request claims 4, the version the incremental reply brought.
    EXPECT_EQ(lastClaim(), 4u);
}

TEST_F(RelayStepsTest, NoChangeIsServedFromTheCacheWhichStaysAsItWas) {
    peer->then(fullReply(21, 200, "text/html", "<p>same</p>\n"));
    const std::string first = get("/p");
    // The notice's version is not recorded.
    peer->then(noChangeReply(22, 9));
    // Served from the cached page, byte for byte the same as the first reply.
    EXPECT_EQ(get("/p"), first);
    const CacheEntry* entry = cached("/p");
    ASSERT_NE(entry, nullptr);
    // Version 1 and StateID 21 are still those of the full reply.
    EXPECT_EQ(entry->version, 1u);
    EXPECT_EQ(entry->stateId, 21u);
    peer->then(noChangeReply(23, 9));
    get("/p");
    EXPECT_EQ(lastClaim(), 1u);
}

TEST_F(RelayStepsTest, NoChangeLogsTheSavingWithItsSign) {
    struct Case {
        const char* what;
        std::string body;
        Bytes reply;
        std::string line;
    };
    Bytes padded = makeNoChangeFrame({1, 1});
    padded.resize(40, 0);  // bytes after the notice's fields are ignored
    // The saving is the cached size minus the wire size, and its percentage is the saving over the
    // cached size: 1000 - 40 = 960, which is 96.0%, and 10 - 17 = -7, which is -70.0%. The empty
    // page logs 0.0% instead of dividing by zero.
    const Case cases[] = {
        {"1000-byte page, 40 bytes on the wire", std::string(1000, 'x'), padded,
         "wire=40 bytes, returning cached 1000 bytes, saved=960 bytes (96.0% reduction)"},
        {"the type byte alone",
         "abc",
         {3},
         "wire=1 bytes, returning cached 3 bytes, saved=2 bytes (66.7% reduction)"},
        {"page smaller than the notice", "0123456789", makeNoChangeFrame({1, 1}),
         "wire=17 bytes, returning cached 10 bytes, saved=-7 bytes (-70.0% reduction)"},
        {"empty page", "", makeNoChangeFrame({1, 1}),
         "wire=17 bytes, returning cached 0 bytes, saved=-17 bytes (0.0% reduction)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fmt::format("/saving{}", n++);
        // A full page is fetched first, so the path has a cached body for the notice to return.
        peer->then(pageReply(c.body));
        get(path);
        peer->then(reply(c.reply));
        std::vector<std::string> log;
        EXPECT_EQ(get(path, &log), okReply(kPageType, c.body));
        EXPECT_TRUE(contains(log, "[HTTP] NoChange response: " + c.line))
            << testing::PrintToString(log);
    }
}

TEST_F(RelayStepsTest, ChangesWithoutACachedBodyAreTheCacheMissReplies) {
    struct Case {
        const char* what;
        Bytes reply;
        std::string_view expected;
        std::string line;
    };
    // The first request for each path has nothing cached, so neither kind of reply can be served.
    const Case cases[] = {
        {"incremental",
         makeIncrementalFrame(IncrementalDelta(5, 1, 2, 200, kPageType, {{"line:0", "x"}})),
         kIncrementalCacheMissReply,
         "[HTTP] Incremental response but cache is empty \u2014 cannot apply"},
        {"no change", makeNoChangeFrame({5, 1}), kNoChangeCacheMissReply,
         "[HTTP] NoChange response but cache is empty"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fmt::format("/miss{}", n++);
        peer->then(reply(c.reply));
        std::vector<std::string> log;
        EXPECT_EQ(get(path, &log), c.expected);
        EXPECT_EQ(lastClaim(), 0u);
        EXPECT_TRUE(contains(log, c.line)) << testing::PrintToString(log);
        // A cache-miss reply leaves nothing cached for the path.
        EXPECT_EQ(cached(path), nullptr);
    }
}

TEST_F(RelayStepsTest, FailedExchangeIsA504AndDropsTheCachedBody) {
    struct Case {
        const char* what;
        PeerAction failure;
    };
    // The replies {7} and {1, 0, 0} are sealed properly but fail after opening, as their labels
    // say.
    const Case cases[] = {
        {"peer closes without a reply", {PeerAction::Kind::Close, {}}},
        {"reply frame that does not open", {PeerAction::Kind::Garbage, {}}},
        {"reply of an unknown type", reply({7})},
        {"reply that does not decode", reply({1, 0, 0})},
        {"peer that never replies", {PeerAction::Kind::Silent, {}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = fmt::format("/lost{}", n++);
        // A page is cached first, so the failing request claims version 1 and has a body to lose.
        peer->then(pageReply("a\nb\n"));
        get(path);
        ASSERT_NE(cached(path), nullptr);

        peer->then(c.failure);
        std::vector<std::string> log;
        const auto start = Clock::now();
        EXPECT_EQ(get(path, &log), kGatewayTimeoutReply);
        // The silent peer makes the gateway wait out kPeerExchangeTimeout; 10 seconds of slack
        // bound the rest.
        EXPECT_LT(Clock::now() - start, kPeerExchangeTimeout + 10s);
        EXPECT_EQ(lastClaim(), 1u);
        EXPECT_TRUE(
            contains(log, "[HTTP] Failed to receive response from remote (timeout or error)"));
        EXPECT_TRUE(
            contains(log, fmt::format("[HTTP] Dropped cached body for {}{} (exchange failed)",
                                      kHost, path)))
            << testing::PrintToString(log);
        EXPECT_EQ(cached(path), nullptr);

        // The serving node may have counted on the lost reply: claim nothing.
        peer->then(pageReply("a\nB\n"));
        // The recovery reply is a full page, which is served and cached afresh.
        EXPECT_EQ(get(path), okReply(kPageType, "a\nB\n"));
        EXPECT_EQ(lastClaim(), 0u);
    }
}

// The peer's content type becomes a header line of the client's reply. One
// with a CR, LF or other control byte would let the peer add header lines
// or end the header block early, so the client gets the generic 502; so
// also when such a type comes back from the cache.
TEST_F(RelayStepsTest, ContentTypeWithAControlByteIsABadGateway) {
    // The NUL case needs an explicit length, because a plain literal would stop at the NUL. DEL,
    // 0x7f, counts as a control byte as well.
    const std::string types[] = {
        "text/html\r\nSet-Cookie: session=peer",
        "text/html\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK",
        "text/html\n",
        std::string("text/html\0", 10),
        "text/html\x7f",
    };
    int n = 0;
    for (const std::string& type : types) {
        SCOPED_TRACE(testing::PrintToString(type));
        const std::string path = fmt::format("/type{}", n++);
        peer->then(fullReply(1, 200, type, "body\n"));
        std::vector<std::string> log;
        EXPECT_EQ(get(path, &log), kBadGatewayReply);
        // {:?} writes the type in quotes with its control bytes escaped.
        EXPECT_TRUE(contains(log, fmt::format("[HTTP] Refusing the peer's content type {:?}: "
                                              "control character",
                                              type)))
            << testing::PrintToString(log);
        // A NoChange returns the cached body along with the type that came with the full reply, so
        // it is refused the same way.
        peer->then(noChangeReply(2, 1));
        EXPECT_EQ(get(path), kBadGatewayReply);
    }

    peer->then(pageReply("a\n"));
    get("/changed");
    // The page was cached with a good type; here it is the incremental reply's own type that
    // carries the CR LF.
    peer->then(reply(makeIncrementalFrame(
        IncrementalDelta(3, 1, 2, 200, "text/html\r\nX: y", {{"line:0", "b"}}))));
    EXPECT_EQ(get("/changed"), kBadGatewayReply);

    // A tab is allowed inside a header value.
    peer->then(fullReply(4, 200, "text/html;\tcharset=utf-8", "ok"));
    EXPECT_EQ(get("/tab"), okReply("text/html;\tcharset=utf-8", "ok"));
}

}  // namespace
}  // namespace kvon

namespace kvon {
namespace {

// A name may resolve to another serving node than the one whose reply made
// the cached body; that node knows nothing of it, so nothing is claimed.
TEST_F(RelayStepsTest, AnotherServingNodeIsSentNoClaim) {
    peer->then(pageReply("a\nb\n"));
    get("/p");
    peer->then(noChangeReply(1, 1));
    get("/p");
    EXPECT_EQ(lastClaim(), 1u) << "the same serving node is told the version";

    // dnsmasq is restarted to answer with 127.0.0.2. The scripted node still receives the request,
    // since it listens on every local address, but the gateway now sees another address.
    dnsmasq.reset();
    dnsmasq = std::make_unique<test::Dnsmasq>(
        53, std::vector<std::string>{"--address=/" + kHost + "/127.0.0.2"});
    ASSERT_TRUE(dnsmasq->ready());
    peer->then(pageReply("a\nb\n"));
    std::vector<std::string> log;
    get("/p", &log);
    EXPECT_EQ(lastClaim(), 0u);
    EXPECT_TRUE(contains(log, "[HTTP] Dropped cached body for " + kHost +
                                  "/p (another serving node answers now)"));
    peer->then(noChangeReply(1, 1));
    get("/p");
    EXPECT_EQ(lastClaim(), 1u) << "the new serving node's body is the base from now on";
}

}  // namespace
}  // namespace kvon
