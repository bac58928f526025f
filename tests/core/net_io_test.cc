/*
 * Drives readExact and writeAll over a connected socket pair. Each must finish partial transfers
 * and report Closed or TimedOut. The deadline must hold even against a peer that keeps sending
 * slowly.
 */
#include "core/net_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "support/sockets.h"

namespace kvon {
namespace {

using namespace std::chrono_literals;

using test::SocketPair;

TEST(NetIo, ReadExactGathersPiecesAcrossWrites) {
    SocketPair p;
    std::thread writer([&] {
        for (uint8_t piece : {1, 2, 3}) {
            ASSERT_EQ(::write(p.b.get(), &piece, 1), 1);
            std::this_thread::sleep_for(10ms);
        }
    });
    uint8_t got[3] = {};
    EXPECT_EQ(readExact(p.a.get(), got, deadlineAfter(2s)), IoStatus::Ok);
    writer.join();
    // Weighting the bytes by position exposes any reordering of the pieces: 1, 2, 3 give 321.
    EXPECT_EQ(got[0] + got[1] * 10 + got[2] * 100, 321);
}

TEST(NetIo, ReadExactReportsClosedAndTimedOut) {
    SocketPair p;
    uint8_t got[4];
    EXPECT_EQ(readExact(p.a.get(), got, deadlineAfter(50ms)), IoStatus::TimedOut);
    const uint8_t one = 1;
    ASSERT_EQ(::write(p.b.get(), &one, 1), 1);
    // One byte arrives and then the peer closes before four are read, so the read ends as Closed,
    // not Ok.
    p.b.reset();
    EXPECT_EQ(readExact(p.a.get(), got, deadlineAfter(1s)), IoStatus::Closed);
}

TEST(NetIo, TricklingPeerCannotExtendTheDeadline) {
    SocketPair p;
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        const uint8_t byte = 0;
        while (!stop) {
            if (::write(p.b.get(), &byte, 1) != 1) break;
            std::this_thread::sleep_for(20ms);
        }
    });
    uint8_t got[1000];
    const auto start = Clock::now();
    EXPECT_EQ(readExact(p.a.get(), got, deadlineAfter(300ms)), IoStatus::TimedOut);
    // A deadline renewed by each byte would let 1000 bytes at 20 ms apiece run for about 20
    // seconds.
    EXPECT_LT(Clock::now() - start, 3s);
    stop = true;
    trickler.join();
}

TEST(NetIo, WriteToAGonePeerFailsWithoutSignal) {
    ignoreSigpipe();
    SocketPair p;
    p.b.reset();
    // 64 KiB are sent to a closed peer. Without ignoreSigpipe the write could end the process with
    // SIGPIPE.
    std::vector<uint8_t> data(1 << 16, 7);
    EXPECT_NE(writeAll(p.a.get(), data, deadlineAfter(1s)), IoStatus::Ok);
}

TEST(NetIo, WriteAllContinuesPartialWrites) {
    SocketPair p;
    std::vector<uint8_t> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> got(data.size());
    std::thread reader([&] { EXPECT_EQ(readExact(p.b.get(), got, deadlineAfter(10s)), IoStatus::Ok); });
    EXPECT_EQ(writeAll(p.a.get(), data, deadlineAfter(10s)), IoStatus::Ok);
    reader.join();
    EXPECT_EQ(got, data);
}

TEST(NetIo, WriteToAPeerThatStopsReadingTimesOut) {
    SocketPair p;
    std::vector<uint8_t> data(16 << 20);
    // Nothing reads p.b, so 16 MiB cannot fit the socket buffers and the write must stop at its
    // deadline.
    EXPECT_EQ(writeAll(p.a.get(), data, deadlineAfter(200ms)), IoStatus::TimedOut);
}

}  // namespace
}  // namespace kvon
