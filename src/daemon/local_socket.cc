/*
 * Opens the local UNIX listener and drives its connections within the daemon's poll loop. watch
 * appends the listener and then each pending client, and onPolled walks the same entries in that
 * order: it serves ready clients, drops clients whose deadline has passed, and accepts at most one
 * new connection per pass. A client is erased once it has been served, and its UniqueFd then
 * closes the connection.
 */
#include "daemon/local_socket.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "core/log.h"
#include "core/net_io.h"

namespace kvon {

UniqueFd openLocalListener(const std::string& path) {
    // Non-blocking, as the peer listener: the poll loop never waits in accept.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        printLine("Failed to create socket");
        return {};
    }
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size-1 bytes into the zeroed address keeps sun_path terminated, so an
    // overlong path is cut rather than left unterminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        printLine(fmt::format("Failed to bind UNIX socket: {}", path));
        return {};
    }
    // When listen fails, the file that bind created is removed before returning.
    if (::listen(fd.get(), 16) < 0) {
        printLine("Failed to listen on UNIX socket");
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

LocalClients::LocalClients(int listenFd, RequestHandler handler)
    : listenFd(listenFd), handler(std::move(handler)) {}

void LocalClients::watch(std::vector<pollfd>& fds) const {
    fds.push_back({listenFd, POLLIN, 0});
    for (const Client& client : pending) fds.push_back({client.fd.get(), POLLIN, 0});
}

void LocalClients::onPolled(std::span<const pollfd> fds) {
    // The entries follow the order watch() gave them.
    auto client = pending.begin();
    // Entry 0 is the listener, so client entries start at 1; the walk stops when either the
    // entries or the pending list run out.
    for (size_t i = 1; i < fds.size() && client != pending.end(); ++i) {
        const bool ready = fds[i].revents != 0;
        if (ready) serve(*client);
        // A ready client is erased even if its read returned nothing, and a client that is not
        // ready is erased once its deadline passes.
        const bool done = ready || Clock::now() >= client->deadline;
        client = done ? pending.erase(client) : std::next(client);
    }
    // Accepting after the walk keeps the new client out of this pass, since it has no entry among
    // the polled descriptors.
    if (!fds.empty() && (fds[0].revents & POLLIN)) acceptOne();
}

void LocalClients::acceptOne() {
    UniqueFd fd = acceptWaiting(listenFd);
    if (!fd) return;
    // With 64 clients waiting, accepting a 65th drops the oldest at the front.
    if (pending.size() >= kMaxPendingClients) pending.pop_front();
    pending.push_back({std::move(fd), deadlineAfter(kLocalReadTimeout)});
}

void LocalClients::serve(const Client& client) {
    // One read of what has arrived: the request is never read twice.
    uint8_t buffer[kMaxLocalRequest];
    // A request longer than the buffer is cut at 4095 bytes. A result of zero or less, from a
    // closed or empty connection, returns with no reply, and the caller still erases the client.
    const ssize_t got = ::recv(client.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got <= 0 || !handler) return;

    std::string reply;
    try {
        reply = handler(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got)));
    } catch (const std::exception& e) {
        logDebug("HTTP", fmt::format("Request failed: {}", e.what()));
        return;
    }
    // The write is bounded by the 10 s deadline, and its result is not checked: the connection is
    // closed afterwards either way.
    writeAll(client.fd.get(), reply, deadlineAfter(kLocalWriteTimeout));
}

}  // namespace kvon
