// Stand-ins for the other ends of the network that the whole-road fuzz
// targets talk to over loopback: a DNS server that names every host
// 127.0.0.1, and a serving node that answers every request delta with a
// reply the target sets. Each serves on a detached thread of its own for the
// life of the process.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/coding.h"
#include "core/unique_fd.h"

namespace kvon::fuzz {

// A loopback socket of the given type bound to port (0: any), listening when
// it is a stream socket. Stops the run when that cannot be done.
UniqueFd boundLoopbackSocket(int type, uint16_t port);
uint16_t portOf(int fd);

// Starts the DNS server on a port of its own and returns that port.
uint16_t startLoopbackDns();

// The serving node's side of one connection after another: the responder's
// handshake, one request frame in, the set reply's frame out.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(uint16_t port = 0);

    uint16_t port() const { return port_; }
    void setReply(Bytes reply);
    // The request delta of the last exchange since setReply, or nothing.
    Bytes lastRequest();

  private:
    void serve();

    UniqueFd listenFd_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    Bytes reply_;
    Bytes request_;
};

}  // namespace kvon::fuzz
