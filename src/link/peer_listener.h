// The serving node's side of the peer link: listen on a TCP port and serve
// one peer connection at a time: the responder's handshake, one request
// delta, the origin fetch, and one reply (full, incremental or no change).
// A whole connection is bounded by one deadline, so a silent or trickling
// peer cannot hold the daemon.
#pragma once

#include <cstdint>
#include <string>

#include "core/disposable.h"
#include "core/net_io.h"
#include "core/unique_fd.h"
#include "gateway/http_interpreter.h"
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

    // The listening descriptor, or -1.
    int start();
    // Serves one pending connection to completion. Nothing a peer sends can
    // make it throw.
    void acceptAndHandle();
    void storeState(uint32_t stateId, const std::string& protocol, const std::string& url,
                    const std::string& uri);
    void dispose() override;

    bool performHandshakeResponder(int fd, SessionCrypto& crypto);
    bool writeEncryptedFrame(int fd, SessionCrypto& crypto, const Bytes& plaintext);
    bool readEncryptedFrame(int fd, SessionCrypto& crypto, Bytes& plaintext);

    int getListenFd() const { return listenFd.get(); }

private:
    void serve(int fd, const std::string& peerAddress);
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
    // The deadline of the connection being served.
    Deadline connectionDeadline{};
};

}  // namespace kvon
