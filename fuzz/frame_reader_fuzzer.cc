// The encrypted frame reader on bytes a peer sends after the handshake, fed
// through a socket pair into readSealedFrame with an established session.
//
// Input: one mode byte, then
//   even mode: the raw bytes of the stream;
//   odd mode:  damage position (u16), damage mask (u8), bytes cut from the
//              end (u8), then a plaintext that the other side seals into a
//              proper frame before the damage and the cut are applied.
// A frame arrives intact exactly when the reader opens it, and then it gives
// back the plaintext sealed into it; any damage or cut makes it fail. The
// peer's key pair is fixed, so a raw stream may replay a frame it sealed.
#include <sys/socket.h>

#include <chrono>

#include "core/net_io.h"
#include "core/unique_fd.h"
#include "fuzz_support.h"
#include "link/frame_io.h"
#include "link/session_crypto.h"
#include "link_keys.h"

using namespace kvon;

namespace {

// Socket pairs hold this much without a reader on the other end.
constexpr size_t kMaxInput = 100 * 1024;
constexpr size_t kSealedHeader = 1 + 2 + 1 + 1;

SessionCrypto* sender = nullptr;    // the peer, initiator
SessionCrypto* receiver = nullptr;  // this node, responder

void establishSession() {
    sender = new SessionCrypto(fuzz::kAlicePrivate);
    receiver = new SessionCrypto(fuzz::kBobPrivate);
    FUZZ_CHECK(fuzz::establish(*sender, *receiver), "cannot establish the session");
}

struct Stream {
    Bytes bytes;
    bool intact = false;  // a whole, unchanged frame of plaintext
    Bytes plaintext;
};

Stream sealedStream(const uint8_t* data, size_t size) {
    Stream stream;
    ByteReader in(data, size);
    uint16_t position = 0;
    uint8_t mask = 0, cut = 0;
    in.ReadFixed16(&position);
    in.ReadFixed8(&mask);
    in.ReadFixed8(&cut);
    stream.plaintext.assign(in.Rest().begin(), in.Rest().end());

    Bytes sealed;
    FUZZ_CHECK(sender->encrypt(stream.plaintext, &sealed), "sealing");
    PutFixed32(&stream.bytes, static_cast<uint32_t>(sealed.size()));
    PutBytes(&stream.bytes, sealed);
    const bool damaged = mask != 0 && position < stream.bytes.size();
    if (damaged) stream.bytes[position] ^= mask;
    stream.bytes.resize(stream.bytes.size() - std::min<size_t>(cut, stream.bytes.size()));
    stream.intact = !damaged && cut == 0;
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    ignoreSigpipe();
    establishSession();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    const bool sealedMode = data[0] & 1;
    if (sealedMode && size < kSealedHeader) return 0;
    Stream stream = sealedMode ? sealedStream(data + 1, size - 1)
                               : Stream{fuzz::bytesOf(data + 1, size - 1), false, {}};

    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    UniqueFd peer(ends[0]), local(ends[1]);
    const auto deadline = deadlineAfter(std::chrono::seconds(5));
    FUZZ_CHECK(writeAll(peer.get(), stream.bytes, deadline) == IoStatus::Ok, "writing the stream");
    peer.reset();

    Bytes plaintext{0xAA};
    const bool opened = readSealedFrame(local.get(), *receiver, &plaintext, deadline);
    FUZZ_CHECK(opened || plaintext.empty(), "a refused frame left bytes behind");
    if (sealedMode) {
        FUZZ_CHECK(opened == stream.intact,
                   opened ? "opened a damaged frame" : "refused an intact frame");
        if (opened) FUZZ_CHECK(plaintext == stream.plaintext, "plaintext differs");
    } else if (opened) {
        // Only a replayed frame of the peer can open; its length says how much.
        const uint32_t length = DecodeFixed32(stream.bytes.data());
        FUZZ_CHECK(plaintext.size() + SessionCrypto::kSealOverhead == length, "opened length");
    }
    return 0;
}
