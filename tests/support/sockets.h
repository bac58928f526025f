// Socket shapes the tests build again and again.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/coding.h"
#include "core/net_io.h"
#include "core/unique_fd.h"

namespace kvon::test {

// 127.0.0.1:port.
inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Two connected stream sockets.
struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    UniqueFd a, b;
};

// Everything the other end sent on fd until it closed the connection.
inline Bytes readUntilClosed(int fd, Deadline deadline) {
    Bytes all;
    uint8_t piece[4096];
    IoStatus status;
    ptrdiff_t n;
    while ((n = readSome(fd, piece, deadline, &status)) > 0)
        all.insert(all.end(), piece, piece + n);
    EXPECT_EQ(n, 0) << "the other end did not close the connection";
    return all;
}

// True once the other end has closed fd with nothing left to read; does not
// wait.
inline bool closedByPeer(int fd) {
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// Hands a listener's onPolled a poll that reports its listening socket
// readable while no connection is queued (one may be gone by the accept), and
// tells whether it returned without waiting for the next connection. connect
// lets a blocked accept go, so that a failing check still ends.
template <typename Listener>
bool returnsWithNothingQueued(Listener& listener, const std::function<UniqueFd()>& connect) {
    using namespace std::chrono_literals;
    std::vector<pollfd> fds;
    listener.watch(fds);
    EXPECT_EQ(fds.size(), 1u) << "nothing but the listening socket";
    fds.resize(1);
    fds[0].revents = POLLIN;
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        listener.onPolled(fds);
        returned = true;
    });
    const Deadline bound = deadlineAfter(5s);
    while (!returned && Clock::now() < bound) std::this_thread::sleep_for(10ms);
    const bool inTime = returned;
    if (!inTime) UniqueFd unblock = connect();
    loop.join();
    return inTime;
}

}  // namespace kvon::test
