// The requesting node's side of the peer link: resolve the serving node,
// connect, run the initiator's handshake, send one request delta, read one
// reply, close. Every wait is bounded: connecting, the handshake and the send
// share one deadline, and the reply has a deadline of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/disposable.h"
#include "core/net_io.h"
#include "core/unique_fd.h"
#include "link/session_crypto.h"
#include "sync/delta.h"
#include "sync/incremental_delta.h"
#include "sync/response_delta.h"
#include "upstream/dns_resolver.h"

namespace kvon {

// A decoded reply. Only the field group of the decoded type is written.
struct RemoteResponse {
    uint8_t type = 1;  // 1 Full, 2 Incremental, 3 NoChange
    ResponseDelta full{0, 0, "", ""};
    IncrementalDelta incremental{0, 0, 0, 0, "", {}};
    uint64_t noChangeStateId = 0;
    uint64_t noChangeVersion = 0;
    uint64_t wireBytes = 0;  // the decrypted reply's length, type byte included
};

class RemoteTransport : public Disposable {
public:
    explicit RemoteTransport(const DnsResolver& resolver);
    ~RemoteTransport() override;

    std::optional<std::string> resolve(const std::string& host);
    // A connected descriptor with an established session, or -1.
    int connectTo(const std::string& ip, uint16_t port);
    bool sendDelta(int fd, const Delta& delta);
    bool receiveResponse(int fd, RemoteResponse& response);
    void closePeer(int fd);
    void dispose() override;

    bool performHandshakeInitiator(int fd, SessionCrypto& crypto);
    bool writeEncryptedFrame(int fd, SessionCrypto& crypto, const Bytes& plaintext);
    bool readEncryptedFrame(int fd, SessionCrypto& crypto, Bytes& plaintext);

    size_t openCount() const { return openFds.size(); }

private:
    Deadline exchangeDeadline(int fd) const;
    bool decodeResponse(const Bytes& plaintext, RemoteResponse& response);

    const DnsResolver& resolver;
    std::vector<UniqueFd> openFds;  // in the order they connected
    std::unordered_map<int, std::unique_ptr<SessionCrypto>> sessions;
    // Connecting, the handshake and the send of each descriptor share one deadline.
    std::unordered_map<int, Deadline> deadlines;
};

}  // namespace kvon
