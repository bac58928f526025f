// The handshake message a node receives in clear from whoever connects, on
// its own and through the responder's side of the handshake over a socket
// pair. The parser accepts exactly the messages with the right magic and
// version and hands over their key unchanged; the responder answers only
// those, and reports success only when the key agreement also succeeds.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/net_io.h"
#include "core/unique_fd.h"
#include "fuzz_support.h"
#include "link/handshake.h"
#include "link/session_crypto.h"
#include "link_keys.h"

using namespace kvon;

namespace {

constexpr uint8_t kHeader[] = {'V', 'E', 'S', 'K', 0x00, 0x01};
constexpr size_t kMaxInput = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    ignoreSigpipe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const ByteView input(data, size);

    SessionCrypto::Key peerKey;
    peerKey.fill(0xEE);
    const bool parsed = SessionCrypto::parseHandshakeMessage(input, &peerKey);
    const bool wellFormed = size >= SessionCrypto::kHandshakeSize &&
                            std::equal(std::begin(kHeader), std::end(kHeader), data);
    FUZZ_CHECK(parsed == wellFormed,
               parsed ? "accepted a malformed message" : "refused a good one");
    if (parsed) {
        FUZZ_CHECK(std::equal(peerKey.begin(), peerKey.end(), data + sizeof(kHeader)), "peer key");
    } else {
        FUZZ_CHECK(std::all_of(peerKey.begin(), peerKey.end(), [](uint8_t b) { return b == 0xEE; }),
                   "a refused message changed the key");
    }

    // The responder reads the 38 bytes from a connection the input arrives on.
    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    UniqueFd initiator(ends[0]), responder(ends[1]);
    FUZZ_CHECK(
        writeAll(initiator.get(), input, deadlineAfter(std::chrono::seconds(5))) == IoStatus::Ok,
        "writing the input");
    ::shutdown(initiator.get(), SHUT_WR);

    SessionCrypto crypto(fuzz::kBobPrivate);
    const bool answered = handshakeAsResponder(responder.get(), crypto,
                                               deadlineAfter(std::chrono::seconds(5)), "Fuzz");
    responder.reset();

    SessionCrypto expected(fuzz::kBobPrivate);
    const bool derivable = parsed && expected.deriveSessionKey(peerKey, /*initiator=*/false);
    FUZZ_CHECK(answered == derivable, "responder result");
    FUZZ_CHECK(crypto.isEstablished() == answered, "established state");

    // A refused message gets no reply; an accepted one gets exactly ours.
    uint8_t reply[SessionCrypto::kHandshakeSize + 1];
    size_t received = 0;
    for (;;) {
        IoStatus status;
        const ptrdiff_t n = readSome(initiator.get(), std::span(reply).subspan(received),
                                     deadlineAfter(std::chrono::seconds(5)), &status);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
        if (received == sizeof(reply)) break;
    }
    if (!parsed) {
        FUZZ_CHECK(received == 0, "a refused handshake got a reply");
    } else {
        const Bytes ours = expected.buildHandshakeMessage();
        FUZZ_CHECK(received == ours.size() && std::equal(ours.begin(), ours.end(), reply),
                   "reply to an accepted handshake");
    }
    return 0;
}
