// The serving node's side of the peer link: listen on a TCP port and answer
// each peer connection: the responder's handshake, one request delta, the
// origin fetch, and one reply (full, incremental or no change).
//
// Bytes from peers are gathered without blocking: accepted connections wait
// in a pending set, polled with the rest of the daemon, until their
// handshake message or request frame has arrived in full; only then does
// the listener act on them. A connection's handshake and request together
// are bounded by one deadline. The reply goes out the same way: what the
// socket does not take at once is sent as it drains, within a bound of its
// own. So idle, silent, trickling or non-reading peers hold a slot each (at
// most kMaxPendingPeers, the oldest dropped first) but never the daemon.
#pragma once

#include <poll.h>

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/disposable.h"
#include "core/net_io.h"
#include "core/unique_fd.h"
#include "gateway/http_interpreter.h"
#include "link/frame_io.h"
#include "link/reply_planner.h"
#include "link/session_crypto.h"
#include "murkdb/murkdb.h"
#include "sync/delta_registry.h"
#include "upstream/local_http_client.h"
#include "upstream/remote_state_tracker.h"

namespace kvon {

class PeerListener : public Disposable {
public:
    PeerListener(uint16_t port, murkdb::MurkDB& stateStore, DeltaRegistry& deltaRegistry,
                 HttpInterpreter& interpreter, LocalHttpClient& httpClient);
    ~PeerListener() override;

    static constexpr size_t kMaxPendingPeers = 64;
    // Replies that wait for their peers to read them hold at most this much
    // memory in all; a slow reader's reply past it is cut off at once.
    static constexpr size_t kMaxWaitingReplyBytes = 32 * 1024 * 1024;

    // The listening descriptor, or -1.
    int start();
    // Waits for one connection, at most one exchange's bound, and serves it
    // to completion, waiting on it alone. Nothing a peer sends can make it
    // throw.
    void acceptAndHandle();

    // For the daemon's poll loop: appends the listening descriptor and every
    // pending connection's, then, after the poll, takes the same entries
    // back: accepts, serves what has arrived, drops what has expired.
    void watch(std::vector<pollfd>& fds) const;
    void onPolled(std::span<const pollfd> fds);
    size_t pendingCount() const { return pending.size(); }
    void storeState(uint32_t stateId, const std::string& protocol, const std::string& url,
                    const std::string& uri);
    void dispose() override;

    bool performHandshakeResponder(int fd, SessionCrypto& crypto);
    bool writeEncryptedFrame(int fd, SessionCrypto& crypto, const Bytes& plaintext);
    bool readEncryptedFrame(int fd, SessionCrypto& crypto, Bytes& plaintext);

    int getListenFd() const { return listenFd.get(); }

private:
    // One accepted connection, until its request has arrived and been answered.
    struct PeerConnection {
        UniqueFd fd;
        std::string address;
        Deadline deadline;
        std::unique_ptr<SessionCrypto> crypto;
        Bytes handshake;  // the initiator's message as it arrives
        bool handshakeDone = false;
        FrameAssembler frame;
        Bytes reply = {};  // the sealed reply frame, once the request is served
        size_t replySent = 0;
    };

    PeerConnection* acceptOne();
    // Reads what has arrived and acts on it; true once the connection is done.
    bool advance(PeerConnection& connection);
    bool onBytes(PeerConnection& connection, ByteView bytes);
    void expire(PeerConnection& connection);
    static void logRequestNotRead(const PeerConnection& connection);
    // True when the connection is done: the reply went out whole, or cannot.
    bool serveRequest(PeerConnection& connection, const Bytes& plaintext);
    // Sends what the socket takes of the reply without waiting; true once it
    // is all sent or the peer is gone.
    static bool sendReply(PeerConnection& connection);
    size_t waitingReplyBytes() const;
    Bytes answer(const Delta& delta, uint32_t stateId, const std::string& peerAddress);

    uint16_t port;
    murkdb::MurkDB& stateStore;
    DeltaRegistry& deltaRegistry;
    HttpInterpreter& interpreter;
    LocalHttpClient& httpClient;
    RemoteStateTracker tracker;
    ReplyPlanner planner;
    UniqueFd listenFd;
    uint32_t nextStateId = 200;
    std::list<PeerConnection> pending;  // oldest first
    // The deadline of the connection being acted on.
    Deadline connectionDeadline{};
};

}  // namespace kvon
