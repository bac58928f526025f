#include "link/remote_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "link_test_util.h"
#include "support/private_network.h"
#include "sync/response_frame.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;
using test::fromHex;
using test::hasLogLine;
using test::LogCapture;

const std::string kTag = "RemoteTransport";
constexpr uint16_t kPort = 4443;

// Counts entries of /proc/self/fd; the counts are only compared with each other, so a descriptor
// the listing itself uses appears in both.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// True when the peer on fd closes within the bound; whatever it sends first
// is read and dropped.
bool closedByPeer(int fd, std::chrono::milliseconds bound = 10s) {
    // readSome returns more than zero while data comes, so the loop drains it; only a return of 0,
    // an orderly close, gives true, and any other end gives false.
    const Deadline deadline = deadlineAfter(bound);
    uint8_t piece[256];
    IoStatus status;
    ptrdiff_t n;
    while ((n = readSome(fd, piece, deadline, &status)) > 0) {
    }
    return n == 0;
}

// A serving node played by a script: listens on 127.0.0.1:4443, accepts
// `connections` connections and runs the script on each in a thread of
// its own, so that several can be open at once.
class ScriptedResponder {
  public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedResponder(Script script, int connections = 1) : script_(std::move(script)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // SO_REUSEADDR lets each case bind 4443 again right after the previous case's sockets
        // closed.
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure the acceptor thread is never started, so join() only resets the socket.
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                0 ||
            ::listen(listener_.get(), 8) != 0) {
            ADD_FAILURE() << "cannot listen on port " << kPort << ": " << std::strerror(errno);
            return;
        }
        // The acceptor waits up to 10 s for each connection and stops early on a timeout or a
        // failed accept, so fewer than `connections` scripts may run.
        acceptor_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                if (waitReadable(listener_.get(), deadlineAfter(10s)) != IoStatus::Ok) return;
                // The acceptor's copy ends with the loop round, so the worker's copy closes the
                // connection once its thread has finished.
                auto connection = std::make_shared<UniqueFd>(
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!*connection) return;
                // workers_ is added to under the mutex from the acceptor thread.
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, connection] { script_(connection->get()); });
            }
        });
    }
    ~ScriptedResponder() { join(); }

    // Waits until every accepted connection's script has returned and its
    // descriptor is closed.
    void join() {
        // The acceptor is joined first, so no worker is added after the loop below; resetting the
        // listener frees the port for the next responder. Calling it twice does nothing more,
        // since joined threads are no longer joinable.
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread& worker : workers_)
            if (worker.joinable()) worker.join();
        listener_.reset();
    }

  private:
    Script script_;
    UniqueFd listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// The serving node's side of one exchange: handshake, read the delta, send
// the given plaintext as the reply.
struct ReplyScript {
    explicit ReplyScript(Bytes reply) : reply(std::move(reply)) {}

    Bytes reply;
    Bytes request;  // the delta's bytes as received
    // Atomic because the worker thread sets it while the test reads it after join.
    std::atomic<bool> replied{false};

    // Each step stops the script on failure, leaving replied false; request keeps what arrived so
    // the test can compare it with the delta it sent.
    void operator()(int fd) {
        SessionCrypto crypto;
        const Deadline deadline = deadlineAfter(10s);
        if (!handshakeAsResponder(fd, crypto, deadline, "Peer")) return;
        if (!readSealedFrame(fd, crypto, &request, deadline)) return;
        replied = writeSealedFrame(fd, crypto, reply, deadline, "Peer");
    }
};

class RemoteTransportTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::enterPrivateNetwork());
        // The log keeps its file open from the first line on; open it now,
        // so that it does not count as a descriptor left behind.
        LogCapture log;
        // The capture ends with SetUp, before any test starts its own.
        logDebug("Test", "start");
    }

    static Delta someDelta() {
        return Delta(Identifiable::generate_uuid(), 1, "/old", "/new", "http", "origin.test",
                     "/new", 3);
    }

    DnsResolver resolver{"127.0.0.1", 53};
    RemoteTransport transport{resolver};
};

TEST_F(RemoteTransportTest, ConnectWhereNothingListensGivesTheSystemsReason) {
    const size_t before = openDescriptors();
    LogCapture log;
    // Nothing listens on 4443 in this test, so the connect is refused and the log carries the
    // system's text for ECONNREFUSED.
    EXPECT_EQ(transport.connectTo("127.0.0.1", kPort), -1);
    const std::string& out = log.stop();
    EXPECT_TRUE(hasLogLine(out, kTag, "Connecting to 127.0.0.1:4443...")) << out;
    EXPECT_TRUE(hasLogLine(
        out, kTag,
        std::string("Failed to connect to 127.0.0.1:4443: ") + std::strerror(ECONNREFUSED)))
        << out;
    EXPECT_EQ(transport.openCount(), 0u);
    // Unchanged count: the socket opened for the failed connect was closed.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RemoteTransportTest, AnythingButAnIpv4AddressTextIsRefused) {
    const size_t before = openDescriptors();
    // A name, the word localhost, an IPv6 address, an octet above 255, an empty text and a
    // trailing space: each is refused and logged as given.
    for (const std::string address :
         {"peer.example", "localhost", "::1", "127.0.0.256", "", "127.0.0.1 "}) {
        SCOPED_TRACE(address);
        LogCapture log;
        EXPECT_EQ(transport.connectTo(address, kPort), -1);
        EXPECT_TRUE(hasLogLine(log.stop(), kTag, "Invalid IP address: " + address));
    }
    EXPECT_EQ(transport.openCount(), 0u);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RemoteTransportTest, HandshakeReplyWithAWrongMagicLeavesNothingOpen) {
    const size_t before = openDescriptors();
    std::atomic<bool> peerSawClose{false};
    ScriptedResponder peer([&](int fd) {
        uint8_t init[SessionCrypto::kHandshakeSize];
        if (readExact(fd, init, deadlineAfter(10s)) != IoStatus::Ok) return;
        // "VESX", the right version, and a key.
        const Bytes wrongMagic = fromHex("564553580001" + std::string(64, '7'));
        // The size is right, so the refusal comes from the content, not a short read.
        EXPECT_EQ(wrongMagic.size(), SessionCrypto::kHandshakeSize);
        writeAll(fd, wrongMagic, deadlineAfter(10s));
        // The script then waits for the transport to close its side.
        peerSawClose = closedByPeer(fd);
    });
    LogCapture log;
    EXPECT_EQ(transport.connectTo("127.0.0.1", kPort), -1);
    peer.join();
    const std::string& out = log.stop();
    EXPECT_TRUE(hasLogLine(out, kTag, "Invalid HandshakeReply")) << out;
    EXPECT_TRUE(hasLogLine(out, kTag, "Encryption handshake failed")) << out;
    EXPECT_TRUE(peerSawClose);
    // Both checks show the transport closed the connection it failed to set up.
    EXPECT_EQ(transport.openCount(), 0u);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(RemoteTransportTest, DescriptorWithoutASessionSendsAndReceivesNothing) {
    ScriptedResponder peer([](int fd) {
        SessionCrypto crypto;
        if (handshakeAsResponder(fd, crypto, deadlineAfter(10s), "Peer")) closedByPeer(fd);
    });
    LogCapture log;
    const int fd = transport.connectTo("127.0.0.1", kPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(transport.openCount(), 1u);
    // closePeer drops the session with the descriptor, so each of the three calls below logs "No
    // crypto session for fd", counted after join.
    transport.closePeer(fd);
    EXPECT_EQ(transport.openCount(), 0u);
    RemoteResponse response;
    EXPECT_FALSE(transport.sendDelta(fd, someDelta()));
    EXPECT_FALSE(transport.receiveResponse(fd, response));
    EXPECT_FALSE(transport.sendDelta(12345, someDelta()));  // never connected
    peer.join();
    const std::string& out = log.stop();
    size_t lines = 0;
    for (size_t at = out.find("] No crypto session for fd\n"); at != std::string::npos;
         at = out.find("] No crypto session for fd\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << out;
}

TEST_F(RemoteTransportTest, RepliesAreDecodedByTheirTypeByte) {
    const std::string page = "text/html; charset=utf-8";
    const ResponseDelta full(7, 200, page, "hello");
    // Two entries, so the log line reports 2 entries.
    const IncrementalDelta incremental(8, 1, 2, 200, page, {{"line:0", "x"}, {"line:3", ""}});
    const Bytes noChange = fromHex("03CA000000000000000500000000000000");
    struct Case {
        const char* what;
        Bytes reply;
        bool accepted;
        std::string logLine;
        std::function<void(const RemoteResponse&)> check;
    };
    // NoChange replies are decoded leniently: the type byte alone or a reply one byte short is
    // accepted with both fields zero, and extra bytes after the fields are ignored. Every refused
    // reply is expected to leave type at 1.
    const Case cases[] = {
        {"no-change type byte alone", fromHex("03"), true,
         "Received NoChange for StateID=0 (version=0)",
         [](const RemoteResponse& r) {
             EXPECT_EQ(r.type, 3);
             EXPECT_EQ(r.noChangeStateId, 0u);
             EXPECT_EQ(r.noChangeVersion, 0u);
         }},
        {"no-change with StateID and version", noChange, true,
         "Received NoChange for StateID=202 (version=5)",
         [](const RemoteResponse& r) {
             EXPECT_EQ(r.type, 3);
             EXPECT_EQ(r.noChangeStateId, 202u);
             EXPECT_EQ(r.noChangeVersion, 5u);
         }},
        {"no-change with bytes after its fields", test::concat({noChange, fromHex("FFFF")}), true,
         "Received NoChange for StateID=202 (version=5)",
         [](const RemoteResponse& r) { EXPECT_EQ(r.noChangeVersion, 5u); }},
        {"no-change one byte short", Bytes(noChange.begin(), noChange.end() - 1), true,
         "Received NoChange for StateID=0 (version=0)",
         [](const RemoteResponse& r) { EXPECT_EQ(r.type, 3); }},
        {"full", makeFullFrame(full), true, "Received full response for StateID=7 (5 bytes)",
         [&](const RemoteResponse& r) {
             EXPECT_EQ(r.type, 1);
             EXPECT_EQ(r.full, full);
         }},
        {"incremental", makeIncrementalFrame(incremental), true,
         "Received incremental delta (base=1 -> new=2, 2 entries)",
         [&](const RemoteResponse& r) {
             EXPECT_EQ(r.type, 2);
             EXPECT_EQ(r.incremental, incremental);
         }},
        {"unknown type", fromHex("070102"), false, "Unknown response frame type: 0x07",
         [](const RemoteResponse& r) { EXPECT_EQ(r.type, 1); }},
        {"empty plaintext",
         {},
         false,
         "Empty decrypted response",
         [](const RemoteResponse& r) { EXPECT_EQ(r.type, 1); }},
        {"full that does not decode", fromHex("010000"), false,
         "Malformed response frame: ResponseDelta::deserialize: insufficient data",
         [](const RemoteResponse& r) {
             EXPECT_EQ(r.type, 1);
             EXPECT_EQ(r.full.stateId, 0u);
         }},
        {"incremental that does not decode", fromHex("0201"), false,
         "Malformed response frame: IncrementalDelta::deserialize: insufficient data",
         [](const RemoteResponse& r) { EXPECT_EQ(r.type, 1); }},
    };
    const Delta delta = someDelta();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyScript script(c.reply);
        // std::ref makes the responder call this script rather than a copy, so request and replied
        // can be read after join.
        ScriptedResponder peer(std::ref(script));
        LogCapture log;
        const int fd = transport.connectTo("127.0.0.1", kPort);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(transport.sendDelta(fd, delta));
        RemoteResponse response;
        // The result must match c.accepted; a frame that opens sets wireBytes to the plaintext's
        // length whether or not it decodes.
        EXPECT_EQ(transport.receiveResponse(fd, response), c.accepted);
        // closePeer comes before join; the script has already written its reply and returns on its
        // own.
        transport.closePeer(fd);
        peer.join();
        const std::string& out = log.stop();
        EXPECT_TRUE(script.replied);
        EXPECT_EQ(Delta::deserialize(script.request), delta);
        EXPECT_EQ(response.wireBytes, c.reply.size());
        EXPECT_TRUE(hasLogLine(out, kTag, c.logLine)) << out;
        c.check(response);
    }
    EXPECT_EQ(transport.openCount(), 0u);
}

// The same log line and a wireBytes of 0 come from all three cases: no reply, a frame that fails
// authentication, and a length field out of range.
TEST_F(RemoteTransportTest, ReplyThatDoesNotArriveOrOpenFails) {
    struct Case {
        const char* what;
        // After the handshake and the request.
        std::function<void(int fd, SessionCrypto&)> answer;
    };
    const Case cases[] = {
        {"peer closes", [](int, SessionCrypto&) {}},
        {"frame that does not open",
         [](int fd, SessionCrypto&) {
             Bytes frame = fromHex("28000000");  // 40 bytes follow
             frame.resize(frame.size() + 40, 0x5A);
             writeAll(fd, frame, deadlineAfter(10s));
         }},
        {"frame length out of range",
         [](int fd, SessionCrypto&) { writeAll(fd, fromHex("0100A000"), deadlineAfter(10s)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script captures c by reference; join below ends it before the next case.
        ScriptedResponder peer([&](int fd) {
            SessionCrypto crypto;
            Bytes request;
            const Deadline deadline = deadlineAfter(10s);
            if (!handshakeAsResponder(fd, crypto, deadline, "Peer")) return;
            if (!readSealedFrame(fd, crypto, &request, deadline)) return;
            c.answer(fd, crypto);
        });
        LogCapture log;
        const int fd = transport.connectTo("127.0.0.1", kPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(transport.sendDelta(fd, someDelta()));
        RemoteResponse response;
        EXPECT_FALSE(transport.receiveResponse(fd, response));
        transport.closePeer(fd);
        peer.join();
        EXPECT_TRUE(hasLogLine(log.stop(), kTag, "Failed to read/decrypt response frame"));
        // Unlike a frame that opens but does not decode, nothing opened leaves wireBytes at 0.
        EXPECT_EQ(response.wireBytes, 0u);
    }
}

TEST_F(RemoteTransportTest, DisposeClosesWhatIsOpenAndASecondCallDoesNothing) {
    std::atomic<int> closedSeen{0};
    // Two connections: each script counts one close seen after its handshake.
    ScriptedResponder peer(
        [&](int fd) {
            SessionCrypto crypto;
            if (handshakeAsResponder(fd, crypto, deadlineAfter(10s), "Peer") && closedByPeer(fd))
                ++closedSeen;
        },
        2);
    const size_t before = openDescriptors();
    int disposals = 0;
    transport.onDispose([&] { ++disposals; });
    LogCapture log;
    const int first = transport.connectTo("127.0.0.1", kPort);
    const int second = transport.connectTo("127.0.0.1", kPort);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(transport.openCount(), 2u);

    // dispose closes both connections, which the scripts see as closes, and runs the onDispose
    // callback once.
    transport.dispose();
    peer.join();
    EXPECT_EQ(closedSeen, 2);
    EXPECT_EQ(transport.openCount(), 0u);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(disposals, 1);
    // The disposed descriptor has no session any more; this call logs the line checked at the end.
    EXPECT_FALSE(transport.sendDelta(first, someDelta()));

    // Descriptors opened since must not be touched by a second call.
    UniqueFd unrelated(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The second call must leave the new socket open, so the count is one above before.
    transport.dispose();
    EXPECT_EQ(disposals, 1);
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_TRUE(hasLogLine(log.stop(), kTag, "No crypto session for fd"));
}

}  // namespace
}  // namespace kvon
