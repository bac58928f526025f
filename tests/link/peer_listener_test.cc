#include "link/peer_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/response_cache.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "link/remote_transport.h"
#include "link_test_util.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "sync/log_capture.h"
#include "sync/response_frame.h"
#include "sync/session_state.h"
#include "upstream/body_rebuild.h"
#include "upstream/payload_indexer.h"
#include "upstream/test_servers.h"
#include "support/sockets.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;
using test::fromHex;
using test::hasLogLine;
using test::LogCapture;
using test::quietly;

// Component name carried by the listener's debug lines, and what hasLogLine looks for.
const std::string kTag = "PeerListener";
const std::string kPageType = "text/html; charset=utf-8";
// The fixture's listener binds this port for the whole test, which StartOnATakenPortFails relies
// on.
constexpr uint16_t kPort = 4443;

using test::closedByPeer;
using test::loopback;
using test::readUntilClosed;

// What a requesting node sees of one connection to the listener.
struct ClientOutcome {
    Bytes raw;                   // every byte the listener sent
    std::optional<Bytes> reply;  // the reply frame, opened
};

// What the requesting node says after connecting; false stops it there.
using Speak = std::function<bool(int fd, SessionCrypto& crypto, Deadline deadline)>;

// The plaintext is captured by value so the returned function stays valid after this returns; &&
// means a failed handshake sends no frame and makes exchange stop before reading.
Speak sendingPlaintext(Bytes plaintext) {
    return [plaintext](int fd, SessionCrypto& crypto, Deadline deadline) {
        return handshakeAsInitiator(fd, crypto, deadline, "Client") &&
               writeSealedFrame(fd, crypto, plaintext, deadline, "Client");
    };
}

// The delta is serialized once, here, so every call of the returned function sends the same bytes.
Speak sendingDelta(const Delta& delta) {
    return sendingPlaintext(delta.serialize());
}

// A fresh uuid makes each delta distinct; tests pass cachedVersion 0 on a first request and 1 when
// the requester already holds the body from an earlier full reply.
Delta deltaFor(const std::string& host, const std::string& path, uint64_t cachedVersion) {
    return Delta(Identifiable::generate_uuid(), 1, "", path, "http", host, path, cachedVersion);
}

// The first byte of a reply is its type; only a Full reply is accepted here, and the bytes after
// it are decoded as a ResponseDelta.
ResponseDelta fullReplyOf(const Bytes& reply) {
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], static_cast<uint8_t>(ResponseType::Full));
    return ResponseDelta::deserialize(Bytes(reply.begin() + 1, reply.end()));
}

// Lines of text, each ending in LF.
std::string numberedPage(size_t lines) {
    std::string page;
    for (size_t i = 0; i < lines; ++i) page += fmt::format("<p>line {:03} of the page</p>\n", i);
    return page;
}

class PeerListenerTest : public testing::Test {
  protected:
    // Order matters: the private network comes before the DNS server, and the stores, registry and
    // interpreter must exist before the listener built from them; start() must return a
    // non-negative value or the test stops.
    void SetUp() override {
        ASSERT_TRUE(test::enterPrivateNetwork());
        dnsmasq = std::make_unique<test::Dnsmasq>(
            53, std::vector<std::string>{"--address=/origin.test/127.0.0.1"});
        ASSERT_TRUE(dnsmasq->ready());
        quietly([&] {
            stateStore = std::make_unique<murkdb::MurkDB>(dir.file("stateregistry.db"));
            deltaStore = std::make_unique<murkdb::MurkDB>(dir.file("deltas.db"));
        });
        registry = std::make_unique<DeltaRegistry>(*deltaStore);
        interpreter = std::make_unique<HttpInterpreter>(*registry, *stateStore, transport, cache);
        listener =
            std::make_unique<PeerListener>(kPort, *stateStore, *registry, *interpreter, httpClient);
        quietly([&] { ASSERT_GE(listener->start(), 0); });
    }
    // The listener goes first, before the interpreter and the stores it was built from.
    void TearDown() override {
        quietly([&] {
            listener.reset();
            interpreter.reset();
            stateStore.reset();
            deltaStore.reset();
        });
    }

    void serveOrigin(const test::Nginx::Files& files) {
        // The old server is stopped before the new one starts, so the two never run at once.
        origin.reset();
        origin = std::make_unique<test::Nginx>(files);
        ASSERT_TRUE(origin->ready());
    }

    // Connects from a thread and lets speak talk, while this thread serves
    // the connection with acceptAndHandle.
    ClientOutcome exchange(const Speak& speak) {
        // The client thread writes outcome by reference, so it is joined before outcome is
        // returned.
        ClientOutcome outcome;
        std::thread client([&] {
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(kPort);
            // The client's whole side, connect, speak and read, shares one 30-second deadline.
            const Deadline deadline = deadlineAfter(30s);
            if (connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof(address), deadline) != IoStatus::Ok) {
                ADD_FAILURE() << "cannot connect to the listener";
                return;
            }
            SessionCrypto crypto;
            // A speak that returns false ends the client without reading, leaving raw and reply
            // empty.
            if (!speak(fd.get(), crypto, deadline)) return;
            outcome.raw = readUntilClosed(fd.get(), deadline);
            // Fewer than 4 bytes cannot hold the length field, so reply stays empty; failure tests
            // rely on raw being empty.
            if (outcome.raw.size() < 4) return;
            // The first 4 bytes give the sealed length: a 40-byte sealed frame arrives as 44 raw
            // bytes, and anything past them fails the check below.
            const uint32_t length = DecodeFixed32(outcome.raw.data());
            EXPECT_EQ(outcome.raw.size(), 4 + size_t{length}) << "one frame, nothing after it";
            Bytes plaintext;
            if (crypto.decrypt(ByteView(outcome.raw).subspan(4), &plaintext))
                outcome.reply = plaintext;
        });
        // acceptAndHandle runs on this thread and serves the whole connection before returning; if
        // nobody connects within 10 s the client is still joined.
        if (waitReadable(listener->getListenFd(), deadlineAfter(10s)) == IoStatus::Ok)
            listener->acceptAndHandle();
        else
            ADD_FAILURE() << "nobody connected";
        client.join();
        return outcome;
    }

    // The daemon's loop over the listener alone, until done() or the bound.
    void pollUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
        const Deadline end = deadlineAfter(bound);
        // done() is checked before every round, so a condition already true polls nothing; the
        // bound only stops the loop, and the failure is recorded below rather than aborting the
        // test.
        while (!done() && Clock::now() < end) {
            std::vector<pollfd> fds;
            // Each round asks the listener for the descriptors it watches, waits at most 50 ms,
            // and hands the results back through onPolled.
            listener->watch(fds);
            ::poll(fds.data(), fds.size(), 50);
            listener->onPolled(fds);
        }
        EXPECT_TRUE(done()) << "not done within the bound";
    }

    static UniqueFd connectToListener() {
        // Connects without sending anything; only the connect itself is checked, the rest is up to
        // the caller.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(kPort);
        EXPECT_EQ(connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                sizeof(address), deadlineAfter(10s)),
                  IoStatus::Ok);
        return fd;
    }

    std::vector<Bytes> stateRecords() const {
        std::vector<Bytes> records;
        stateStore->for_each([&](const murkdb::Record& r) { records.push_back(r.data); });
        return records;
    }

    std::vector<Delta> storedDeltas() const {
        std::vector<Delta> deltas;
        quietly([&] { registry->for_each([&](const Delta& d) { deltas.push_back(d); }); });
        return deltas;
    }

    test::TempDir dir;
    std::unique_ptr<test::Dnsmasq> dnsmasq;
    std::unique_ptr<test::Nginx> origin;
    std::unique_ptr<murkdb::MurkDB> stateStore, deltaStore;
    std::unique_ptr<DeltaRegistry> registry;
    DnsResolver resolver{"127.0.0.1", 53};
    LocalHttpClient httpClient{resolver};
    RemoteTransport transport{resolver};
    ResponseCache cache;
    std::unique_ptr<HttpInterpreter> interpreter;
    std::unique_ptr<PeerListener> listener;
};

TEST_F(PeerListenerTest, FirstRequestsGetStateIds200And201AndTheFullPage) {
    const std::string page = "<html>\n<p>hello</p>\n</html>\n";
    serveOrigin({{"/a", page}});
    // The same URL is requested twice; each request takes a new state ID, 200 then 201.
    for (const uint32_t stateId : {200u, 201u}) {
        SCOPED_TRACE(stateId);
        const Delta delta = deltaFor("origin.test", "/a", 0);
        LogCapture log;
        const ClientOutcome outcome = exchange(sendingDelta(delta));
        const std::string& out = log.stop();
        ASSERT_TRUE(outcome.reply.has_value()) << out;
        EXPECT_EQ(fullReplyOf(*outcome.reply), ResponseDelta(stateId, 200, kPageType, page));

        EXPECT_TRUE(hasLogLine(out, kTag, "Accepted connection from 127.0.0.1")) << out;
        EXPECT_TRUE(hasLogLine(
            out, kTag,
            fmt::format("Stored state {{StateID: {}, {{Proto: http, URL: origin.test, URI: /a}}}}",
                        stateId)));
        EXPECT_TRUE(hasLogLine(out, kTag, "Fetching http://origin.test/a..."));
        // 28 bytes is the page's length: 7 for "<html>\n", 13 for "<p>hello</p>\n" and 8 for
        // "</html>\n".
        EXPECT_TRUE(hasLogLine(out, kTag, "Upstream returned 200 (28 bytes), version=1"));
        EXPECT_TRUE(hasLogLine(
            out, kTag, fmt::format("Sending full response for StateID={} (28 bytes)", stateId)));
        EXPECT_TRUE(hasLogLine(out, kTag,
                               fmt::format("Reply for StateID={}: Full, {} bytes on the wire",
                                           stateId, outcome.raw.size())))
            << out;
        // The tracker keys the page by host and path joined as they are.
        const std::string tracked =
            stateId == 200 ? "URL \"origin.test/a\": first observation (version=1, 3 items)"
                           : "URL \"origin.test/a\": unchanged (version=1)";
        // The second request finds the same page, so the tracker reports it unchanged at version
        // 1.
        EXPECT_TRUE(hasLogLine(out, "RemoteStateTracker", tracked)) << out;

        const std::vector<Bytes> records = stateRecords();
        // stateId - 199 counts the requests so far: 1 after state 200, 2 after 201; front() is
        // expected to hold the latest request's record.
        ASSERT_EQ(records.size(), stateId - 199);
        EXPECT_EQ(records.front(), encodeSessionState(stateId, "http", "origin.test", "/a"));
        const std::vector<Delta> deltas = storedDeltas();
        ASSERT_EQ(deltas.size(), stateId - 199);
        EXPECT_EQ(deltas.front(), delta);
    }
}

TEST_F(PeerListenerTest, ReplyKindFollowsTheBodyTheRequesterHolds) {
    // A 100-line page, where one changed line is small next to the whole, unlike the two-line page
    // of the third case.
    const std::string page = numberedPage(100);
    std::string oneLineChanged = page;
    oneLineChanged.replace(oneLineChanged.find("line 050"), 8, "LINE 050");
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        ResponseType expected;
    };
    const Case cases[] = {
        {"unchanged page", page, page, ResponseType::NoChange},
        {"one line of a long page changed", page, oneLineChanged, ResponseType::Incremental},
        {"one line of a short page changed: changes cost as much as the page", "a\nb\n", "a\nc\n",
         ResponseType::Full},
        {"final LF removed", page, page.substr(0, page.size() - 1), ResponseType::Full},
    };
    // Each case uses two state IDs, one per request: case k gets 200 + 2k for its first request
    // and 201 + 2k for its second, so the third case (k = 2) gets 204 and 205.
    uint32_t stateId = 200;
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new path per case, so each case starts with a URL the listener has not seen before.
        const std::string path = fmt::format("/case{}.html", caseNumber++);
        serveOrigin({{path, c.first}});
        const ClientOutcome first = exchange(sendingDelta(deltaFor("origin.test", path, 0)));
        ASSERT_TRUE(first.reply.has_value());
        // The requesting node's cache entry after the full reply.
        std::string body = fullReplyOf(*first.reply).body;
        ASSERT_EQ(body, c.first);
        ++stateId;

        serveOrigin({{path, c.second}});
        LogCapture log;
        // The second request claims to hold version 1, the body the first full reply gave.
        const ClientOutcome second = exchange(sendingDelta(deltaFor("origin.test", path, 1)));
        const std::string& out = log.stop();
        ASSERT_TRUE(second.reply.has_value()) << out;
        const Bytes& reply = *second.reply;
        // ASSERT stops the case before the rest is decoded as the wrong kind.
        ASSERT_EQ(reply[0], static_cast<uint8_t>(c.expected)) << out;
        const Bytes rest(reply.begin() + 1, reply.end());
        std::string kind, line;
        // Each branch turns the requester's body into what the reply implies: replaced for Full,
        // patched through PayloadIndexer for Incremental, kept for NoChange; the check below then
        // needs every kind to yield the second page.
        switch (c.expected) {
            case ResponseType::Full:
                body = ResponseDelta::deserialize(rest).body;
                kind = "Full";
                line = fmt::format("Sending full response for StateID={} ({} bytes)", stateId,
                                   c.second.size());
                break;
            case ResponseType::Incremental: {
                IncrementalDelta incremental = IncrementalDelta::deserialize(rest);
                EXPECT_EQ(incremental.stateId, stateId);
                EXPECT_EQ(incremental.baseVersion, 1u);
                EXPECT_EQ(incremental.newVersion, 2u);
                EXPECT_EQ(incremental.status, 200);
                EXPECT_EQ(incremental.contentType, kPageType);
                body = rebuildBody(
                    body, PayloadIndexer::apply(PayloadIndexer::index(body), incremental.entries));
                kind = "Incremental";
                // The log line expects one entry for the one changed line.
                line = "Sending incremental delta (base=1 -> new=2, 1 entries)";
                break;
            }
            case ResponseType::NoChange:
                EXPECT_EQ(readNoChangeBody(rest), (NoChangeNotice{stateId, 1}));
                kind = "NoChange";
                line = fmt::format("Sending NoChange for StateID={} (version=1)", stateId);
                break;
        }
        EXPECT_TRUE(body == c.second) << "the requester's body after the reply";
        EXPECT_TRUE(hasLogLine(out, kTag, line)) << out;
        EXPECT_TRUE(hasLogLine(out, kTag,
                               fmt::format("Reply for StateID={}: {}, {} bytes on the wire",
                                           stateId, kind, second.raw.size())))
            << out;
        ++stateId;
    }
}

TEST_F(PeerListenerTest, OriginFailureIsAFull502ThatStillUsesAStateId) {
    // No origin runs yet: nothing listens on port 80.
    const Delta delta = deltaFor("origin.test", "/a", 0);
    LogCapture log;
    // The failed fetch still produces a Full reply, status 502 with a plain-text body, under state
    // ID 200.
    const ClientOutcome outcome = exchange(sendingDelta(delta));
    const std::string& out = log.stop();
    ASSERT_TRUE(outcome.reply.has_value()) << out;
    EXPECT_EQ(fullReplyOf(*outcome.reply),
              ResponseDelta(200, 502, "text/plain", "Upstream fetch failed"));
    EXPECT_TRUE(hasLogLine(
        out, kTag,
        fmt::format("Reply for StateID=200: Full, {} bytes on the wire", outcome.raw.size())));
    EXPECT_EQ(out.find("[RemoteStateTracker]"), std::string::npos) << "the tracker is untouched";
    EXPECT_EQ(stateRecords(),
              (std::vector<Bytes>{encodeSessionState(200, "http", "origin.test", "/a")}));
    EXPECT_EQ(storedDeltas(), (std::vector<Delta>{delta}));

    // The requester now holds the failure's text as version 1, which no
    // page can be compared with: the next reply is the full page.
    serveOrigin({{"/a", "<p>back</p>\n"}});
    LogCapture retryLog;
    // The retry takes state ID 201, one past the failed request's.
    const ClientOutcome next = exchange(sendingDelta(deltaFor("origin.test", "/a", 1)));
    const std::string& retryOut = retryLog.stop();
    ASSERT_TRUE(next.reply.has_value());
    EXPECT_EQ(fullReplyOf(*next.reply), ResponseDelta(201, 200, kPageType, "<p>back</p>\n"));
    // The tracker had seen nothing of this URL, so the retry is its first observation.
    EXPECT_TRUE(hasLogLine(retryOut, "RemoteStateTracker",
                           "URL \"origin.test/a\": first observation (version=1, 1 items)"))
        << retryOut;
}

TEST_F(PeerListenerTest, ConnectionsThatFailBeforeADeltaGetNoReplyAndUseNothing) {
    // Serialized once: sent whole at the end and cut in the last case.
    const Bytes goodDelta = deltaFor("origin.test", "/a", 0).serialize();
    struct Case {
        const char* what;
        Speak speak;
        std::string logLine;
    };
    const Case cases[] = {
        {"HandshakeInit with a wrong magic",
         [](int fd, SessionCrypto&, Deadline deadline) {
             // Sent raw, before any handshake, as the listener's first input.
             const Bytes init = fromHex("564553580001" + std::string(64, '7'));
             return writeAll(fd, init, deadline) == IoStatus::Ok;
         },
         "Invalid HandshakeInit"},
        {"frame that fails authentication",
         [](int fd, SessionCrypto& crypto, Deadline deadline) {
             Bytes frame = fromHex("28000000");  // 40 bytes follow
             frame.resize(frame.size() + 40, 0x5A);
             return handshakeAsInitiator(fd, crypto, deadline, "Client") &&
                    writeAll(fd, frame, deadline) == IoStatus::Ok;
         },
         "Failed to read encrypted delta frame"},
        {"frame length out of range",
         [](int fd, SessionCrypto& crypto, Deadline deadline) {
             // A length field the listener's frame reader refuses, sent in place of a frame after
             // a good handshake.
             return handshakeAsInitiator(fd, crypto, deadline, "Client") &&
                    writeAll(fd, fromHex("0100A000"), deadline) == IoStatus::Ok;
         },
         "Failed to read encrypted delta frame"},
        {"empty plaintext", sendingPlaintext({}),
         "Closing connection after error: Delta::deserialize: insufficient data"},
        {"plaintext that is not a delta", sendingPlaintext(fromHex("010203")),
         "Closing connection after error: Delta::deserialize: insufficient data"},
        // Without its 8-byte trailer and the last byte of the URI.
        {"delta cut inside the URI",
         sendingPlaintext(Bytes(goodDelta.begin(), goodDelta.end() - 9)),
         "Closing connection after error: Delta::deserialize: uri overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const ClientOutcome outcome = exchange(c.speak);
        const std::string& out = log.stop();
        // Each failure closes the connection without any reply bytes.
        EXPECT_TRUE(outcome.raw.empty()) << "no reply bytes at all";
        EXPECT_TRUE(hasLogLine(out, kTag, c.logLine)) << out;
        EXPECT_EQ(out.find("Reply for StateID"), std::string::npos);
    }
    // No case used a state ID or stored a delta.
    EXPECT_TRUE(stateRecords().empty());
    EXPECT_TRUE(storedDeltas().empty());

    // The listener goes on, and the first delta it takes is still 200.
    serveOrigin({{"/a", "a\n"}});
    // The next good delta, the untouched goodDelta, gets state ID 200, so none of the failures
    // took one.
    const ClientOutcome outcome = exchange(sendingPlaintext(goodDelta));
    ASSERT_TRUE(outcome.reply.has_value());
    EXPECT_EQ(fullReplyOf(*outcome.reply).stateId, 200u);
}

// acceptAndHandle blocks the test thread until the listener gives up on a silent peer, so the time
// exchange takes measures the listener's bound.
TEST_F(PeerListenerTest, SilentPeersAreDroppedWithinTheBound) {
    struct Case {
        const char* what;
        Speak speak;
        std::string logLine;
    };
    const Case cases[] = {
        {"silent before the handshake", [](int, SessionCrypto&, Deadline) { return true; },
         "Failed to read HandshakeInit"},
        {"silent after the handshake",
         [](int fd, SessionCrypto& crypto, Deadline deadline) {
             return handshakeAsInitiator(fd, crypto, deadline, "Client");
         },
         "Failed to read encrypted delta frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const auto start = Clock::now();
        const ClientOutcome outcome = exchange(c.speak);
        const auto elapsed = Clock::now() - start;
        EXPECT_TRUE(hasLogLine(log.stop(), kTag, c.logLine));
        EXPECT_TRUE(outcome.raw.empty());
        // One second of slack below the bound and ten above allow for scheduling and the client's
        // read.
        EXPECT_GE(elapsed, kPeerExchangeTimeout - 1s);
        EXPECT_LT(elapsed, kPeerExchangeTimeout + 10s);
    }
    EXPECT_TRUE(stateRecords().empty());
}

// A requesting node that sends its handshake message and its request frame
// in pieces, each after a pause, and then reads the reply.
struct SlowRequester {
    Bytes request;
    // Starts true; a test sets it false before run() to hold the requester back until it is set
    // again.
    std::atomic<bool> go{true};
    // Set at the end of run() whatever happened, so pollUntil can wait on it even when the
    // exchange fails.
    std::atomic<bool> finished{false};
    std::optional<ResponseDelta> reply;

    // The handshake is done step by step so its message can go out in three pieces; the answer is
    // read whole, then parsed, and the derived key seals the request.
    void run(int fd) {
        while (!go) std::this_thread::sleep_for(10ms);
        SessionCrypto crypto;
        const Deadline deadline = deadlineAfter(20s);
        const Bytes init = crypto.buildHandshakeMessage();
        Bytes sealed;
        uint8_t answer[SessionCrypto::kHandshakeSize];
        SessionCrypto::Key key{};
        if (sendInPieces(fd, init, 3, deadline) &&
            readExact(fd, answer, deadline) == IoStatus::Ok &&
            SessionCrypto::parseHandshakeMessage(answer, &key) &&
            crypto.deriveSessionKey(key, true) && crypto.encrypt(request, &sealed)) {
            // The frame is a 4-byte length followed by the sealed bytes, sent in four pieces; only
            // a reply longer than that length field is decrypted.
            Bytes frame;
            PutFixed32(&frame, static_cast<uint32_t>(sealed.size()));
            PutBytes(&frame, sealed);
            Bytes plaintext;
            const Bytes raw =
                sendInPieces(fd, frame, 4, deadline) ? readUntilClosed(fd, deadline) : Bytes{};
            if (raw.size() > 4 && crypto.decrypt(ByteView(raw).subspan(4), &plaintext))
                reply = fullReplyOf(plaintext);
        }
        finished = true;
    }

    static bool sendInPieces(int fd, const Bytes& bytes, size_t pieces, Deadline deadline) {
        // Piece size is rounded up: 10 bytes in 4 pieces gives size 3, sent as 3, 3, 3 and 1;
        // empty input writes nothing and returns true.
        const size_t size = (bytes.size() + pieces - 1) / pieces;
        for (size_t at = 0; at < bytes.size(); at += size) {
            const size_t n = std::min(size, bytes.size() - at);
            if (writeAll(fd, ByteView(bytes).subspan(at, n), deadline) != IoStatus::Ok)
                return false;
            // A pause follows every piece, the last included.
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

// Connection order and serving order differ here: the first connection waits pending while the
// second is served, and the state IDs follow serving order.
TEST_F(PeerListenerTest, PolledConnectionsAreServedWhenTheirRequestHasArrived) {
    serveOrigin({{"/a", "<p>a</p>\n"}, {"/b", "<p>b</p>\n"}});
    // The first requester connects first but waits until the second is served.
    SlowRequester first, second;
    first.request = deltaFor("origin.test", "/a", 0).serialize();
    second.request = deltaFor("origin.test", "/b", 0).serialize();
    first.go = false;
    UniqueFd firstFd = connectToListener();
    // Waiting until the first is pending fixes that it was accepted before the second connects.
    pollUntil([&] { return listener->pendingCount() == 1; });
    std::thread firstClient([&] { first.run(firstFd.get()); });

    UniqueFd secondFd = connectToListener();
    std::thread secondClient([&] { second.run(secondFd.get()); });
    pollUntil([&] { return second.finished.load(); });
    EXPECT_EQ(listener->pendingCount(), 1u) << "the first still waits for its request";
    // Releasing the first only now lets it finish after the second; it then gets state ID 201.
    first.go = true;
    pollUntil([&] { return first.finished.load(); });
    firstClient.join();
    secondClient.join();

    ASSERT_TRUE(second.reply.has_value());
    EXPECT_EQ(*second.reply, ResponseDelta(200, 200, kPageType, "<p>b</p>\n"));
    ASSERT_TRUE(first.reply.has_value());
    EXPECT_EQ(*first.reply, ResponseDelta(201, 200, kPageType, "<p>a</p>\n"));
    EXPECT_EQ(listener->pendingCount(), 0u);
}

TEST_F(PeerListenerTest, PendingConnectionsBeyondTheLimitDropTheOldest) {
    std::vector<UniqueFd> clients;
    LogCapture log;
    // Each connection is waited for before the next, so the listener accepts them in the order of
    // clients and clients.front() is the oldest.
    for (size_t i = 0; i < PeerListener::kMaxPendingPeers; ++i) {
        clients.push_back(connectToListener());
        pollUntil([&] { return listener->pendingCount() == i + 1; }, 5s);
    }
    // One more than the limit: the oldest is closed and the count stays at the limit.
    clients.push_back(connectToListener());
    pollUntil([&] { return closedByPeer(clients.front().get()); }, 5s);
    EXPECT_EQ(listener->pendingCount(), PeerListener::kMaxPendingPeers);
    EXPECT_TRUE(hasLogLine(
        log.stop(), kTag, "Too many pending peer connections, dropping the oldest from 127.0.0.1"));
    for (size_t i = 1; i < clients.size(); ++i)
        EXPECT_FALSE(closedByPeer(clients[i].get())) << "client " << i << " is still held";
}

TEST_F(PeerListenerTest, PendingConnectionsExpireAfterTheBound) {
    UniqueFd silent = connectToListener();
    UniqueFd trickling = connectToListener();
    std::atomic<bool> stop{false};
    // The trickler sends one byte per half second until stop is set after both connections
    // expired.
    std::thread trickler([&] {
        // One byte of a handshake message every half second: never complete in time.
        const Bytes init = SessionCrypto().buildHandshakeMessage();
        for (size_t i = 0; i < init.size() && !stop; ++i) {
            writeAll(trickling.get(), ByteView(init).subspan(i, 1), deadlineAfter(1s));
            std::this_thread::sleep_for(500ms);
        }
    });
    LogCapture log;
    const auto start = Clock::now();
    // First both must be pending, then both must be dropped by the bound; elapsed runs from before
    // the first wait.
    pollUntil([&] { return listener->pendingCount() == 2; }, 5s);
    pollUntil([&] { return listener->pendingCount() == 0; }, kPeerExchangeTimeout + 10s);
    const auto elapsed = Clock::now() - start;
    stop = true;
    trickler.join();
    const std::string& out = log.stop();
    EXPECT_GE(elapsed, kPeerExchangeTimeout - 1s);
    size_t expired = 0;
    // The search text includes the bracket and the LF so only whole lines ending in that message
    // count, one per expired connection.
    for (size_t at = out.find("] Failed to read HandshakeInit\n"); at != std::string::npos;
         at = out.find("] Failed to read HandshakeInit\n", at + 1))
        ++expired;
    EXPECT_EQ(expired, 2u) << out;
    // An empty read until close shows each peer was closed without a reply.
    EXPECT_EQ(readUntilClosed(silent.get(), deadlineAfter(5s)), Bytes{});
    EXPECT_EQ(readUntilClosed(trickling.get(), deadlineAfter(5s)), Bytes{});
    EXPECT_TRUE(stateRecords().empty());
}

TEST_F(PeerListenerTest, AcceptWithNothingQueuedReturnsAtOnce) {
    EXPECT_TRUE(test::returnsWithNothingQueued(*listener, [&] { return connectToListener(); }));
    EXPECT_EQ(listener->pendingCount(), 0u);
}

TEST_F(PeerListenerTest, StartOnATakenPortFails) {
    // Built on the port the fixture's listener already holds, so its bind fails.
    PeerListener second(kPort, *stateStore, *registry, *interpreter, httpClient);
    LogCapture log;
    EXPECT_EQ(second.start(), -1);
    // On failure no listening descriptor is kept.
    EXPECT_EQ(second.getListenFd(), -1);
    EXPECT_TRUE(
        hasLogLine(log.stop(), kTag,
                   std::string("Failed to bind on port 4443: ") + std::strerror(EADDRINUSE)));
}

TEST_F(PeerListenerTest, DisposeClosesTheListeningSocketAndPendingConnectionsOnce) {
    UniqueFd waiting = connectToListener();
    pollUntil([&] { return listener->pendingCount() == 1; });
    int disposals = 0;
    listener->onDispose([&] { ++disposals; });
    // dispose closes the pending connection and the listening socket and runs the onDispose
    // callback once.
    listener->dispose();
    EXPECT_EQ(listener->pendingCount(), 0u);
    EXPECT_EQ(readUntilClosed(waiting.get(), deadlineAfter(5s)), Bytes{});
    EXPECT_EQ(listener->getListenFd(), -1);
    EXPECT_EQ(disposals, 1);
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(kPort);
    // errno is read right after connect, before any other call can change it; a refused connect
    // shows nothing listens on 4443 any more.
    EXPECT_NE(::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
    EXPECT_EQ(errno, ECONNREFUSED);

    // A descriptor that took the old number must survive a second call.
    UniqueFd unrelated(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The new socket may reuse a descriptor number dispose freed; had the second call closed the
    // old numbers again, fcntl would fail instead of returning FD_CLOEXEC.
    listener->dispose();
    EXPECT_EQ(disposals, 1);
    EXPECT_EQ(::fcntl(unrelated.get(), F_GETFD), FD_CLOEXEC);
}

}  // namespace
}  // namespace kvon
