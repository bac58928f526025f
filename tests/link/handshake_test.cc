/*
 * Drives the key-exchange handshake over a socket pair, with one side as initiator and the other
 * as responder, usually on a second thread. A successful run is followed by one sealed frame each
 * way. The failure cases feed the responder hand-built init messages with a wrong magic, a wrong
 * version, a short length or a degenerate key, and give the initiator a bad, missing or degenerate
 * reply or a closed peer. Each case checks the return value, whether the session became
 * established, what reached the other end, and which lines the parser and the caller logged under
 * their component tags.
 */
#include "link/handshake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "link/frame_io.h"
#include "link_test_util.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;
using test::hasLogLine;
using test::LogCapture;
using test::SocketPair;

// The tags each side logs under; tests check lines by tag, so the two must differ.
const std::string kInitiatorTag = "RemoteTransport";
const std::string kResponderTag = "PeerListener";

// A repeating, non-constant pattern, so a shifted or misordered byte shows up in the comparison.
Bytes patterned(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// Everything the peer sent before closing, read until end of stream.
Bytes drain(int fd) {
    Bytes all;
    uint8_t piece[256];
    IoStatus status;
    ptrdiff_t n;
    // Loops until readSome stops returning bytes, so the other end must be closed for this to
    // finish before each read's 5 s deadline.
    while ((n = readSome(fd, piece, deadlineAfter(5s), &status)) > 0)
        all.insert(all.end(), piece, piece + n);
    return all;
}

TEST(Handshake, BothSidesAgreeAndExchangeOneFrameEachWay) {
    struct Case {
        const char* what;
        size_t requestSize;
        size_t replySize;
    };
    // The second case sends an empty request and the largest accepted reply, covering both ends of
    // the plaintext range.
    const Case cases[] = {
        {"small both ways", 300, 1200},
        {"empty request, largest accepted reply", 0, kMaxFramePlaintext},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair p;
        const Bytes request = patterned(c.requestSize);
        const Bytes reply = patterned(c.replySize);
        LogCapture log;
        auto responder = std::async(std::launch::async, [&] {
            SessionCrypto crypto;
            // One deadline covers the whole exchange on this side: handshake, read and reply.
            const Deadline deadline = deadlineAfter(kPeerExchangeTimeout);
            // A one-byte vector is the failure result; it can match neither request (300 bytes or
            // empty), so the check on responder.get() fails.
            if (!handshakeAsResponder(p.b.get(), crypto, deadline, kResponderTag)) return Bytes{9};
            Bytes got;
            if (!readSealedFrame(p.b.get(), crypto, &got, deadline)) return Bytes{9};
            EXPECT_TRUE(writeSealedFrame(p.b.get(), crypto, reply, deadline, kResponderTag));
            return got;
        });
        SessionCrypto crypto;
        const Deadline deadline = deadlineAfter(kPeerExchangeTimeout);
        ASSERT_TRUE(handshakeAsInitiator(p.a.get(), crypto, deadline, kInitiatorTag));
        EXPECT_TRUE(crypto.isEstablished());
        ASSERT_TRUE(writeSealedFrame(p.a.get(), crypto, request, deadline, kInitiatorTag));
        Bytes got;
        EXPECT_TRUE(readSealedFrame(p.a.get(), crypto, &got, deadline));
        EXPECT_EQ(responder.get(), request);
        EXPECT_TRUE(got == reply);

        const std::string& out = log.stop();
        EXPECT_TRUE(hasLogLine(out, kInitiatorTag, "Sent HandshakeInit"));
        EXPECT_TRUE(hasLogLine(out, kInitiatorTag, "Encryption handshake complete (initiator)"));
        EXPECT_TRUE(hasLogLine(out, kResponderTag, "Encryption handshake complete (responder)"));
        // Only the initiator sends HandshakeInit; the responder answers with its reply.
        EXPECT_FALSE(hasLogLine(out, kResponderTag, "Sent HandshakeInit"));
    }
}

TEST(Handshake, EmptyPlaintextTravelsAsA28ByteFrame) {
    SocketPair p;
    auto responder = std::async(std::launch::async, [&] {
        SessionCrypto crypto;
        return handshakeAsResponder(p.b.get(), crypto, deadlineAfter(5s), kResponderTag);
    });
    SessionCrypto crypto;
    ASSERT_TRUE(handshakeAsInitiator(p.a.get(), crypto, deadlineAfter(5s), kInitiatorTag));
    ASSERT_TRUE(responder.get());
    ASSERT_TRUE(writeSealedFrame(p.a.get(), crypto, {}, deadlineAfter(5s), kInitiatorTag));
    // Closing the sender ends the stream, which lets drain return.
    p.a.reset();
    const Bytes wire = drain(p.b.get());
    // An empty plaintext seals to 28 bytes, the fixed overhead of a frame, and the prefix carries
    // that length.
    ASSERT_EQ(wire.size(), 4u + 28u);
    EXPECT_EQ(DecodeFixed32(wire.data()), 28u);
}

// Raw handshake messages a misbehaving initiator might send.
Bytes rawInit(std::string_view headerHex, const SessionCrypto::Key& key) {
    // The hex header is the six bytes before the key; the 32-byte key is appended to make a full
    // init.
    Bytes message = test::fromHex(headerHex);
    message.insert(message.end(), key.begin(), key.end());
    return message;
}

// A valid public key taken from a fresh endpoint, for cases where only the header is wrong.
SessionCrypto::Key someKey() {
    SessionCrypto other;
    const Bytes message = other.buildHandshakeMessage();
    SessionCrypto::Key key{};
    std::copy(message.begin() + 6, message.end(), key.begin());
    return key;
}

TEST(Handshake, ResponderRefusesABadInitAndSendsNothing) {
    struct Case {
        const char* what;
        Bytes init;
        std::string reason;  // the parser's own line
    };
    // The header's first four bytes hold the magic and the next two the version, as the expected
    // parser lines show.
    const Case cases[] = {
        {"wrong magic", rawInit("000000000001", someKey()),
         "Handshake magic mismatch: expected 0x5645534B, got 0x00000000"},
        {"wrong version", rawInit("5645534b0100", someKey()),
         "Handshake version mismatch: expected 0x0001, got 0x0100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair p;
        ASSERT_EQ(writeAll(p.a.get(), c.init, deadlineAfter(1s)), IoStatus::Ok);
        LogCapture log;
        SessionCrypto crypto;
        EXPECT_FALSE(handshakeAsResponder(p.b.get(), crypto, deadlineAfter(5s), kResponderTag));
        EXPECT_FALSE(crypto.isEstablished());
        // Closing the responder's end lets drain see end of stream and confirm that no reply was
        // written.
        p.b.reset();  // the caller closes a refused connection
        EXPECT_TRUE(drain(p.a.get()).empty());
        const std::string& out = log.stop();
        EXPECT_TRUE(hasLogLine(out, "SessionCrypto", c.reason)) << out;
        EXPECT_TRUE(hasLogLine(out, kResponderTag, "Invalid HandshakeInit")) << out;
    }
}

TEST(Handshake, InitiatorSeesTheRefusalAsAClosedConnection) {
    SocketPair p;
    LogCapture log;
    auto responder = std::async(std::launch::async, [&] {
        // An init is 38 bytes: the six-byte header plus the 32-byte key.
        uint8_t init[38];
        EXPECT_EQ(readExact(p.b.get(), init, deadlineAfter(5s)), IoStatus::Ok);
        // Thirty-eight zero bytes make a reply of the right length but with a wrong magic.
        const Bytes wrongMagic(38, 0);
        EXPECT_EQ(writeAll(p.b.get(), wrongMagic, deadlineAfter(5s)), IoStatus::Ok);
        p.b.reset();
    });
    SessionCrypto crypto;
    EXPECT_FALSE(handshakeAsInitiator(p.a.get(), crypto, deadlineAfter(5s), kInitiatorTag));
    responder.get();
    const std::string& out = log.stop();
    EXPECT_TRUE(hasLogLine(out, "SessionCrypto",
                           "Handshake magic mismatch: expected 0x5645534B, got 0x00000000"));
    EXPECT_TRUE(hasLogLine(out, kInitiatorTag, "Invalid HandshakeReply"));

    SocketPair q;
    LogCapture log2;
    // Reads the init and closes without replying; the crypto from the failed first attempt is
    // reused here.
    std::thread closer([&] {
        uint8_t init[38];
        EXPECT_EQ(readExact(q.b.get(), init, deadlineAfter(5s)), IoStatus::Ok);
        q.b.reset();
    });
    EXPECT_FALSE(handshakeAsInitiator(q.a.get(), crypto, deadlineAfter(5s), kInitiatorTag));
    closer.join();
    EXPECT_TRUE(hasLogLine(log2.stop(), kInitiatorTag, "Failed to read HandshakeReply"));
}

TEST(Handshake, ShortOrSilentPeersAreRefusedWithinTheDeadline) {
    struct Case {
        const char* what;
        size_t bytesSent;
        bool thenClose;
    };
    // 37 bytes is one short of a full init; the third case keeps the connection open, so only the
    // 300 ms deadline can end the read.
    const Case cases[] = {
        {"37 bytes then close", 37, true},
        {"nothing then close", 0, true},
        {"37 bytes then silence", 37, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair p;
        const Bytes init = rawInit("5645534b0001", someKey());
        ASSERT_EQ(writeAll(p.a.get(), ByteView(init).first(c.bytesSent), deadlineAfter(1s)),
                  IoStatus::Ok);
        if (c.thenClose) p.a.reset();
        LogCapture log;
        SessionCrypto crypto;
        const auto start = Clock::now();
        EXPECT_FALSE(handshakeAsResponder(p.b.get(), crypto, deadlineAfter(300ms), kResponderTag));
        // The 5 s bound catches a read that ignored its deadline.
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_TRUE(hasLogLine(log.stop(), kResponderTag, "Failed to read HandshakeInit"));
    }
}

TEST(Handshake, ResponderRepliesBeforeRefusingADegenerateKey) {
    struct Case {
        const char* what;
        std::string_view key;
        std::string reason;
    };
    const Case cases[] = {
        {"all-zero key", "0000000000000000000000000000000000000000000000000000000000000000",
         "Rejected all-zero remote public key"},
        {"low-order point", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair p;
        ASSERT_EQ(writeAll(p.a.get(), rawInit("5645534b0001", test::arrayFromHex<32>(c.key)),
                           deadlineAfter(1s)),
                  IoStatus::Ok);
        LogCapture log;
        SessionCrypto crypto;
        EXPECT_FALSE(handshakeAsResponder(p.b.get(), crypto, deadlineAfter(5s), kResponderTag));
        // A refused key leaves the session unestablished even though the reply was already sent.
        EXPECT_FALSE(crypto.isEstablished());
        p.b.reset();
        // The reply went out before the key was looked at.
        EXPECT_EQ(drain(p.a.get()), crypto.buildHandshakeMessage());
        const std::string& out = log.stop();
        // Only the all-zero case names a parser line; the other case checks just the responder's
        // own failure line.
        if (!c.reason.empty()) {
            EXPECT_TRUE(hasLogLine(out, "SessionCrypto", c.reason)) << out;
        }
        EXPECT_TRUE(hasLogLine(out, kResponderTag, "Failed to derive session key")) << out;
        EXPECT_FALSE(hasLogLine(out, kResponderTag, "Encryption handshake complete (responder)"));
    }
}

TEST(Handshake, InitiatorRefusesADegenerateReply) {
    SocketPair p;
    auto responder = std::async(std::launch::async, [&] {
        uint8_t init[38];
        EXPECT_EQ(readExact(p.b.get(), init, deadlineAfter(5s)), IoStatus::Ok);
        // A reply with a correct header but an all-zero key, so it passes parsing and fails at key
        // derivation.
        EXPECT_EQ(
            writeAll(p.b.get(), rawInit("5645534b0001", SessionCrypto::Key{}), deadlineAfter(5s)),
            IoStatus::Ok);
    });
    LogCapture log;
    SessionCrypto crypto;
    EXPECT_FALSE(handshakeAsInitiator(p.a.get(), crypto, deadlineAfter(5s), kInitiatorTag));
    responder.get();
    const std::string& out = log.stop();
    EXPECT_TRUE(hasLogLine(out, "SessionCrypto", "Rejected all-zero remote public key"));
    EXPECT_TRUE(hasLogLine(out, kInitiatorTag, "Failed to derive session key"));
}

TEST(Handshake, InitiatorReportsAGonePeerWithoutSigpipe) {
    SocketPair p;
    // The peer is closed before the handshake starts, so sending the init fails; the call must
    // return false rather than raise SIGPIPE.
    p.b.reset();
    LogCapture log;
    SessionCrypto crypto;
    EXPECT_FALSE(handshakeAsInitiator(p.a.get(), crypto, deadlineAfter(5s), kInitiatorTag));
    EXPECT_TRUE(hasLogLine(log.stop(), kInitiatorTag, "Failed to send HandshakeInit"));
}

}  // namespace
}  // namespace kvon
