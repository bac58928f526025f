// The local HTTP socket: one request per connection, one reply, then close.
#pragma once

#include <poll.h>

#include <chrono>
#include <list>
#include <span>
#include <vector>
#include <functional>
#include <string>

#include "core/net_io.h"
#include "core/unique_fd.h"

namespace kvon {

inline constexpr const char* kLocalSocketPath = "/tmp/veskcore.sock";
// A local client that connects and sends nothing is dropped after this long.
inline constexpr std::chrono::milliseconds kLocalReadTimeout{5000};
inline constexpr std::chrono::milliseconds kLocalWriteTimeout{10000};
inline constexpr size_t kMaxLocalRequest = 4095;

using RequestHandler = std::function<std::string(const std::string& request)>;

// Creates a UNIX stream socket bound to path (a stale file there is removed)
// and listening with a backlog of 16. Prints the failure line and returns an
// empty descriptor on failure.
UniqueFd openLocalListener(const std::string& path);

// The local clients of one listening socket. Accepted connections wait in a
// pending set, polled with the rest of the daemon, until their request
// arrives; a connection is then read once (at most 4095 bytes), its request
// handed to the handler, the reply written and the connection closed. A
// client that sends nothing is dropped after kLocalReadTimeout, and at most
// kMaxPendingClients wait at once (the oldest is dropped first), so silent
// clients never stall the daemon.
class LocalClients {
public:
    static constexpr size_t kMaxPendingClients = 64;

    // An empty handler reads and closes without a reply.
    LocalClients(int listenFd, RequestHandler handler);

    // Appends the listening descriptor and every pending client's; after the
    // poll, takes the same entries back.
    void watch(std::vector<pollfd>& fds) const;
    void onPolled(std::span<const pollfd> fds);
    size_t pendingCount() const { return pending.size(); }

private:
    struct Client {
        UniqueFd fd;
        Deadline deadline;
    };

    void acceptOne();
    // Errors from the handler close the connection; they never leave here.
    void serve(const Client& client);

    int listenFd;
    RequestHandler handler;
    std::list<Client> pending;  // oldest first
};

}  // namespace kvon
