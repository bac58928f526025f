// The reply frame as the requesting node takes it in. A real RemoteTransport
// connects over loopback to a scripted peer, which runs the responder's
// handshake, reads the request delta and answers with the fuzz input as the
// plaintext of one sealed frame. What receiveResponse reports must agree
// with the sync decoders run on the same bytes.

#include <optional>

#include "core/net_io.h"
#include "core/unique_fd.h"
#include "fuzz_support.h"
#include "scripted_servers.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "link/remote_transport.h"
#include "sync/response_frame.h"

using namespace kvon;

namespace {

fuzz::ScriptedPeer* peer = nullptr;
RemoteTransport* transport = nullptr;

// What the requesting node must make of the reply plaintext.
struct Expected {
    bool accepted = false;
    RemoteResponse response;
};

Expected expectedFor(const Bytes& plaintext) {
    Expected expected;
    if (plaintext.empty()) return expected;
    const Bytes body(plaintext.begin() + 1, plaintext.end());
    try {
        switch (plaintext[0]) {
            case 1:
                expected.response.full = ResponseDelta::deserialize(body);
                break;
            case 2:
                expected.response.incremental = IncrementalDelta::deserialize(body);
                break;
            case 3:
                if (auto notice = readNoChangeBody(body)) {
                    expected.response.noChangeStateId = notice->stateId;
                    expected.response.noChangeVersion = notice->version;
                }
                break;
            default:
                return expected;
        }
    } catch (const std::runtime_error&) {
        return expected;
    }
    expected.accepted = true;
    expected.response.type = plaintext[0];
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    ignoreSigpipe();
    static const DnsResolver unusedResolver("127.0.0.1", 53);
    // Left alive at exit: the peer's thread may still be in accept().
    peer = new fuzz::ScriptedPeer();
    transport = new RemoteTransport(unusedResolver);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A reply beyond the receiver's bound is refused before it is read; the
    // frame reader's own target covers that.
    if (size > kMaxFramePlaintext) return 0;
    const Bytes plaintext = fuzz::bytesOf(data, size);
    peer->setReply(plaintext);

    const int fd = transport->connectTo("127.0.0.1", peer->port());
    FUZZ_CHECK(fd >= 0, "cannot reach the scripted peer");
    const Delta delta(Uuid{}, 1, "", "/", "http", "fuzz.test", "/", 0);
    FUZZ_CHECK(transport->sendDelta(fd, delta), "cannot send the request delta");
    RemoteResponse response;
    const bool accepted = transport->receiveResponse(fd, response);
    transport->closePeer(fd);
    FUZZ_CHECK(transport->openCount() == 0, "descriptor left open");

    const Expected expected = expectedFor(plaintext);
    FUZZ_CHECK(accepted == expected.accepted,
               accepted ? "accepted a bad reply" : "refused a good reply");
    if (!plaintext.empty()) FUZZ_CHECK(response.wireBytes == size, "wire byte count");
    if (!accepted) return 0;
    FUZZ_CHECK(response.type == expected.response.type, "type");
    switch (response.type) {
        case 1:
            FUZZ_CHECK(response.full == expected.response.full, "full reply fields");
            break;
        case 2:
            FUZZ_CHECK(response.incremental == expected.response.incremental,
                       "incremental reply fields");
            break;
        case 3:
            FUZZ_CHECK(response.noChangeStateId == expected.response.noChangeStateId &&
                           response.noChangeVersion == expected.response.noChangeVersion,
                       "no-change fields");
            break;
    }
    return 0;
}
