/*
 * Exercises reading and writing length-prefixed sealed frames over a connected socket pair. Link
 * derives matching sessions on both ends so that frames written on socket a can be read on socket
 * b. The tests cut frames into timed pieces, send out-of-range prefixes, trickle bytes, tamper
 * with the ciphertext and shrink the send buffer, and each time they check the result, the
 * deadline and the log. The reader is expected to fail silently on bad lengths and closed peers
 * and to log only an authentication failure, and the writer to fail without a signal when the peer
 * is gone.
 */
#include "link/frame_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "link_test_util.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;
using test::hasLogLine;
using test::LogCapture;
using test::SocketPair;

// Component name the writer logs under in these tests.
const std::string kTag = "PeerListener";

// The public key follows a six-byte header in the handshake message, so the bytes from offset 6
// onward fill the key.
SessionCrypto::Key publicKeyOf(const SessionCrypto& crypto) {
    const Bytes message = crypto.buildHandshakeMessage();
    SessionCrypto::Key key{};
    std::copy(message.begin() + 6, message.end(), key.begin());
    return key;
}

// A connected pair of endpoints whose sessions are already derived: frames
// written on `sender` side a are read on `receiver` side b.
struct Link {
    // The sender derives as initiator and the receiver as responder, each from the other's public
    // key.
    Link() {
        EXPECT_TRUE(sender.deriveSessionKey(publicKeyOf(receiver), true));
        EXPECT_TRUE(receiver.deriveSessionKey(publicKeyOf(sender), false));
    }
    // One sealed frame as it travels: prefix and payload.
    Bytes frameFor(const Bytes& plaintext) {
        Bytes sealed;
        EXPECT_TRUE(sender.encrypt(plaintext, &sealed));
        Bytes frame;
        PutFixed32(&frame, static_cast<uint32_t>(sealed.size()));
        PutBytes(&frame, sealed);
        return frame;
    }
    void send(ByteView bytes) {
        ASSERT_EQ(writeAll(sockets.a.get(), bytes, deadlineAfter(5s)), IoStatus::Ok);
    }
    bool read(Bytes* plaintext, std::chrono::milliseconds limit = 5s) {
        return readSealedFrame(sockets.b.get(), receiver, plaintext, deadlineAfter(limit));
    }
    SocketPair sockets;
    SessionCrypto sender;
    SessionCrypto receiver;
};

// Sends the pieces with pauses in between, so that each arrives on its own.
void sendInPieces(Link& link, const Bytes& bytes, std::initializer_list<size_t> cuts) {
    size_t from = 0;
    for (size_t cut : cuts) {
        // Each cut is an absolute frame offset, so a piece runs from the previous cut up to this
        // one; cuts must increase and stay within the frame size.
        link.send(ByteView(bytes).subspan(from, cut - from));
        // The pause lets the reader take in this piece before the next is written, so its reads
        // really see the split.
        std::this_thread::sleep_for(30ms);
        from = cut;
    }
    link.send(ByteView(bytes).subspan(from));
}

TEST(FrameIo, ReassemblesPiecesOfPrefixAndPayload) {
    struct Case {
        const char* what;
        std::initializer_list<size_t> cuts;  // offsets in the frame where a new piece starts
    };
    // The frame of a 272-byte plaintext: 4-byte prefix, 300-byte sealed payload.
    const Case cases[] = {
        {"payload in three pieces", {4, 104, 204}},
        {"prefix in two pieces", {2}},
        {"every boundary at once", {1, 3, 5, 150, 303}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        const Bytes plaintext(272, 0x5A);
        const Bytes frame = link.frameFor(plaintext);
        // 272 plaintext bytes seal to 300, plus the 4-byte prefix; the cut offsets in the cases
        // assume this size.
        ASSERT_EQ(frame.size(), 304u);
        std::thread writer([&] { sendInPieces(link, frame, c.cuts); });
        Bytes got;
        EXPECT_TRUE(link.read(&got));
        writer.join();
        EXPECT_EQ(got, plaintext);
    }
}

TEST(FrameIo, RefusesAnOutOfRangeLengthWithoutReadingOn) {
    // Zero, one past the largest sealed frame and the largest 32-bit value must all be refused.
    for (uint32_t length : {0u, kMaxSealedFrame + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        Link link;
        Bytes wire;
        PutFixed32(&wire, length);
        PutBytes(&wire, std::string_view("after"));
        link.send(wire);
        LogCapture log;
        Bytes got;
        EXPECT_FALSE(link.read(&got));
        // A refused length is a silent failure: nothing is logged.
        EXPECT_EQ(log.stop(), "");
        uint8_t rest[5];
        // The five bytes after the prefix are still in the socket, which shows that the reader
        // stopped right after the prefix.
        ASSERT_EQ(readExact(link.sockets.b.get(), rest, deadlineAfter(1s)), IoStatus::Ok);
        EXPECT_EQ(std::string(rest, rest + 5), "after");
    }
}

TEST(FrameIo, ReadsTheLargestAcceptedFrame) {
    Link link;
    Bytes plaintext(kMaxFramePlaintext);
    for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i % 251);
    // The writer runs on its own thread because a frame this large cannot fit in the socket
    // buffers until the reader drains them.
    auto writer = std::async(std::launch::async, [&] {
        return writeSealedFrame(link.sockets.a.get(), link.sender, plaintext, deadlineAfter(10s),
                                kTag);
    });
    Bytes got;
    EXPECT_TRUE(link.read(&got, 10s));
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(got == plaintext);
}

TEST(FrameIo, WriterSendsWhatTheReceiverRefuses) {
    Link link;
    // One byte over the plaintext limit: the writer seals and sends it anyway, and the reader
    // refuses it by its length.
    const Bytes plaintext(kMaxFramePlaintext + 1, 1);
    auto writer = std::async(std::launch::async, [&] {
        return writeSealedFrame(link.sockets.a.get(), link.sender, plaintext, deadlineAfter(2s),
                                kTag);
    });
    Bytes got;
    EXPECT_FALSE(link.read(&got));
    // Closing the receiving end is what makes the still-blocked writer fail.
    link.sockets.b.reset();
    // The reader left the payload unread and closed: the writer fails as a
    // plain write error, not by a signal.
    EXPECT_FALSE(writer.get());
}

TEST(FrameIo, PeerClosingMidFrameFails) {
    struct Case {
        const char* what;
        size_t bytesSent;  // of a 304-byte frame
    };
    // Cut points before the prefix, inside the prefix and inside the payload; every case then
    // closes the sending end.
    const Case cases[] = {{"nothing", 0}, {"half a prefix", 2}, {"half a payload", 154}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        const Bytes frame = link.frameFor(Bytes(272, 1));
        link.send(ByteView(frame).first(c.bytesSent));
        link.sockets.a.reset();
        LogCapture log;
        Bytes got;
        EXPECT_FALSE(link.read(&got));
        EXPECT_EQ(log.stop(), "");
    }
}

TEST(FrameIo, TricklingPeerIsStoppedByTheDeadline) {
    Link link;
    const Bytes frame = link.frameFor(Bytes(4096, 1));
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        // One byte every 10 ms means the 4128-byte frame would take over 40 s, far past the read's
        // 300 ms limit; stop lets the thread quit once the read has given up.
        for (size_t i = 0; i < frame.size() && !stop; ++i) {
            if (writeAll(link.sockets.a.get(), ByteView(frame).subspan(i, 1), deadlineAfter(1s)) !=
                IoStatus::Ok)
                break;
            std::this_thread::sleep_for(10ms);
        }
    });
    Bytes got;
    const auto start = Clock::now();
    EXPECT_FALSE(link.read(&got, 300ms));
    // The 3 s bound leaves slack for scheduling but still catches a read that ignored its
    // deadline.
    EXPECT_LT(Clock::now() - start, 3s);
    stop = true;
    trickler.join();
}

TEST(FrameIo, TamperedFrameFailsWithTheTagMessage) {
    Link link;
    Bytes frame = link.frameFor(Bytes(100, 2));
    // Flips one bit inside the sealed payload, past the 4-byte prefix, so the length still passes
    // and only the authentication check fails.
    frame[4 + 12 + 50] ^= 0x80;
    link.send(frame);
    LogCapture log;
    // Starts non-empty so the check can show that a failed read leaves the output empty.
    Bytes got{1};
    EXPECT_FALSE(link.read(&got));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(
        hasLogLine(log.stop(), "SessionCrypto", "Auth tag verification failed — rejecting frame"));
}

TEST(FrameIo, WriterContinuesShortWritesAndGivesUpAtTheDeadline) {
    Link link;
    int small = 4096;
    // A 4096-byte send buffer forces the 2 MiB frame out in many partial writes, and the writer
    // must continue after each one.
    ASSERT_EQ(::setsockopt(link.sockets.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    const Bytes plaintext(2 << 20, 3);

    // The send buffer holds a few KiB: the frame leaves in many short writes.
    auto writer = std::async(std::launch::async, [&] {
        return writeSealedFrame(link.sockets.a.get(), link.sender, plaintext, deadlineAfter(10s),
                                kTag);
    });
    // Holding back the reader lets the writer fill the buffer and run into a short write first.
    std::this_thread::sleep_for(50ms);
    Bytes got;
    EXPECT_TRUE(link.read(&got, 10s));
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(got == plaintext);

    // A reader that never reads: the writer stops at its deadline.
    const auto start = Clock::now();
    // Nothing reads from the socket now, so this second frame blocks and must end when the 200 ms
    // deadline passes.
    EXPECT_FALSE(
        writeSealedFrame(link.sockets.a.get(), link.sender, plaintext, deadlineAfter(200ms), kTag));
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(FrameIo, WriterToAGonePeerFailsWithoutSigpipe) {
    Link link;
    link.sockets.b.reset();
    // Writing to a closed peer must return false; a raised SIGPIPE would kill the test process
    // instead.
    EXPECT_FALSE(
        writeSealedFrame(link.sockets.a.get(), link.sender, Bytes(64, 0), deadlineAfter(1s), kTag));
}

TEST(FrameIo, WriterLogsASealingFailureUnderItsComponent) {
    SocketPair p;
    SessionCrypto notEstablished;
    LogCapture log;
    // An endpoint that never derived a session key cannot seal, and the error is logged under the
    // tag the caller passes.
    EXPECT_FALSE(writeSealedFrame(p.a.get(), notEstablished, Bytes(8, 0), deadlineAfter(1s),
                                  "RemoteTransport"));
    EXPECT_TRUE(hasLogLine(log.stop(), "RemoteTransport", "Encryption failed"));
    p.a.reset();
    uint8_t byte;
    IoStatus status;
    // Nothing was written before the end of the stream.
    EXPECT_EQ(readSome(p.b.get(), std::span<uint8_t>(&byte, 1), deadlineAfter(1s), &status), 0);
}

}  // namespace
}  // namespace kvon
