// The frame reader must not trust a length prefix with memory: a prefix of
// 10 MiB followed by nothing must not allocate 10 MiB. This binary replaces
// the global operator new to record the largest single allocation, so it is
// kept apart from the other link tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "link/frame_io.h"
#include "link_test_util.h"

namespace {
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
}  // namespace

void* operator new(std::size_t size) {
    if (watching.load(std::memory_order_relaxed)) {
        size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Kept out of line: inlined into a new-expression, the pairing of malloc with
// operator new would draw a (false) mismatch warning.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kvon {
namespace {

using namespace std::chrono_literals;

SessionCrypto::Key publicKeyOf(const SessionCrypto& crypto) {
    const Bytes message = crypto.buildHandshakeMessage();
    SessionCrypto::Key key{};
    std::copy(message.begin() + 6, message.end(), key.begin());
    return key;
}

TEST(FrameAllocation, LengthPrefixAloneAllocatesAtMostOnePiece) {
    struct Case {
        const char* what;
        size_t payloadBytesSent;
    };
    const Case cases[] = {{"prefix only", 0}, {"prefix and 100 KiB", 100 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionCrypto a, b;
        ASSERT_TRUE(a.deriveSessionKey(publicKeyOf(b), true));
        ASSERT_TRUE(b.deriveSessionKey(publicKeyOf(a), false));
        test::SocketPair p;
        int big = 1 << 20;
        ASSERT_EQ(::setsockopt(p.b.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big)), 0);
        ASSERT_EQ(::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big)), 0);
        Bytes wire;
        PutFixed32(&wire, kMaxSealedFrame);
        wire.resize(4 + c.payloadBytesSent, 0x33);
        ASSERT_EQ(writeAll(p.a.get(), wire, deadlineAfter(5s)), IoStatus::Ok);

        largest = 0;
        watching = true;
        Bytes plaintext;
        const bool read = readSealedFrame(p.b.get(), b, &plaintext, deadlineAfter(200ms));
        watching = false;
        EXPECT_FALSE(read);
        // Geometric growth may hold up to twice what arrived, plus one piece.
        EXPECT_LE(largest.load(), 2 * c.payloadBytesSent + 64 * 1024);
        EXPECT_LT(largest.load(), size_t{1} << 20);
    }
}

}  // namespace
}  // namespace kvon
