/*
 * Loopback servers for the fuzz targets: a DNS responder and a ScriptedPeer playing the responding
 * node, each on a detached thread that owns its socket and loops for the rest of the process. The
 * peer accepts a connection, runs the responder handshake, reads one sealed request frame, records
 * it and answers with the plaintext last given to setReply. reply_ and request_ are shared with
 * that thread under mutex_, so setReply must come before the exchange it is meant for.
 */
#include "scripted_servers.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iterator>
#include <thread>

#include "core/net_io.h"
#include "fuzz_support.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "link/session_crypto.h"

namespace kvon::fuzz {

// Port 0 lets the kernel choose; SO_REUSEADDR lets a fixed port be bound again soon after a
// previous run. Stream sockets also listen, and any failure ends the run through FUZZ_CHECK.
UniqueFd boundLoopbackSocket(int type, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const bool bound =
        fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        (type != SOCK_STREAM || ::listen(fd.get(), 8) == 0);
    FUZZ_CHECK(bound, fmt::format("cannot bind loopback port {}", port));
    return fd;
}

// Reads back the port actually bound, which is how callers learn the one the kernel picked for
// port 0.
uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

namespace {

// Echoes each query back as a response with one A record, 127.0.0.1, whose
// owner name points at the question.
void answerEveryQuery(UniqueFd fd) {
    uint8_t buffer[512];
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(fd.get(), buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        // Datagrams shorter than a 12-byte DNS header are dropped without a reply.
        if (n < 12) continue;
        Bytes reply(buffer, buffer + n);
        reply[2] = 0x81;  // a response, recursion desired and available, rcode 0
        reply[3] = 0x80;
        reply[7] = 1;  // ANCOUNT
        const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        reply.insert(reply.end(), std::begin(answer), std::end(answer));
        ::sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 length);
    }
}

}  // namespace

uint16_t startLoopbackDns() {
    UniqueFd fd = boundLoopbackSocket(SOCK_DGRAM, 0);
    const uint16_t port = portOf(fd.get());
    std::thread(answerEveryQuery, std::move(fd)).detach();
    return port;
}

ScriptedPeer::ScriptedPeer(uint16_t port) : listenFd_(boundLoopbackSocket(SOCK_STREAM, port)) {
    port_ = portOf(listenFd_.get());
    std::thread([this] { serve(); }).detach();
}

void ScriptedPeer::setReply(Bytes reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    // Clearing request_ makes lastRequest return empty, not the previous request, if the next
    // exchange fails before its frame is read.
    request_.clear();
}

Bytes ScriptedPeer::lastRequest() {
    std::lock_guard lock(mutex_);
    return request_;
}

void ScriptedPeer::serve() {
    for (;;) {
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) continue;
        const Deadline deadline = deadlineAfter(kPeerExchangeTimeout);
        SessionCrypto crypto;
        Bytes request;
        // A failed handshake or read drops the connection without a reply and leaves request_
        // unchanged.
        if (!handshakeAsResponder(fd.get(), crypto, deadline, "FuzzPeer") ||
            !readSealedFrame(fd.get(), crypto, &request, deadline)) {
            continue;
        }
        Bytes reply;
        {
            // Both are copied under the lock, so the write below runs without holding mutex_.
            std::lock_guard lock(mutex_);
            request_ = request;
            reply = reply_;
        }
        writeSealedFrame(fd.get(), crypto, reply, deadline, "FuzzPeer");
    }
}

}  // namespace kvon::fuzz
