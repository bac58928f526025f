/*
 * Implements deadline-bounded I/O. Each operation first tries a non-blocking call and polls only
 * when it would block, recomputing the timeout from the fixed deadline, so repeated partial
 * progress never lengthens the total wait. readExact is built on readSome and writeAll loops over
 * writeNoSignal. connectWithin makes the descriptor non-blocking only for the connect and restores
 * its flags afterwards.
 */
#include "core/net_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kvon {

namespace {

int millisLeft(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // Longer waits are capped at 1,000,000 ms, which fits poll's int timeout; waitFor then polls
    // again until the deadline is actually reached.
    if (left.count() > 1'000'000) return 1'000'000;
    // Round up so that a wait never ends a little before its deadline.
    return static_cast<int>(left.count()) + 1;
}

IoStatus waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int timeout = millisLeft(deadline);
        int n = ::poll(&p, 1, timeout);
        if (n > 0) return IoStatus::Ok;  // ready, hung up or failed: the next call tells
        if (n == 0) {
            // A poll timeout can end before the deadline, because of rounding or the cap, so the
            // wait ends only once the clock has reached the deadline.
            if (Clock::now() >= deadline) return IoStatus::TimedOut;
            continue;
        }
        // EINTR goes round the loop again, with a timeout recomputed from what is left.
        if (errno != EINTR) return IoStatus::Error;
        if (Clock::now() >= deadline) return IoStatus::TimedOut;
    }
}

// EINTR counts as would-block, so callers wait for readiness and then retry the call.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// send() with MSG_NOSIGNAL for sockets, write() for pipes and files.
ssize_t writeNoSignal(int fd, const uint8_t* data, size_t size) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // ENOTSOCK means fd is a pipe or file, and the same bytes are offered again through write().
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
    return n;
}

ssize_t readNonBlocking(int fd, uint8_t* data, size_t size) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, data, size);
    return n;
}

}  // namespace

const char* toString(IoStatus status) {
    switch (status) {
        case IoStatus::Ok: return "ok";
        case IoStatus::Closed: return "closed";
        case IoStatus::TimedOut: return "timed out";
        case IoStatus::Error: return "error";
    }
    return "?";
}

IoStatus waitReadable(int fd, Deadline deadline) { return waitFor(fd, POLLIN, deadline); }
IoStatus waitWritable(int fd, Deadline deadline) { return waitFor(fd, POLLOUT, deadline); }

IoStatus writeAll(int fd, std::span<const uint8_t> bytes, Deadline deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = writeNoSignal(fd, bytes.data() + done, bytes.size() - done);
        // A return of 0 falls through to a wait, just like EAGAIN.
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // EPIPE means the peer is gone and is reported as Closed; MSG_NOSIGNAL turns it into an
        // error code instead of SIGPIPE.
        if (n < 0 && !wouldBlock(errno)) return errno == EPIPE ? IoStatus::Closed : IoStatus::Error;
        IoStatus ready = waitWritable(fd, deadline);
        if (ready != IoStatus::Ok) return ready;
    }
    return IoStatus::Ok;
}

ptrdiff_t readSome(int fd, std::span<uint8_t> bytes, Deadline deadline, IoStatus* status) {
    for (;;) {
        ssize_t n = readNonBlocking(fd, bytes.data(), bytes.size());
        // A return of 0 is end of stream: 0 comes back with Closed.
        if (n >= 0) {
            *status = n == 0 ? IoStatus::Closed : IoStatus::Ok;
            return n;
        }
        if (!wouldBlock(errno)) {
            *status = IoStatus::Error;
            return -1;
        }
        IoStatus ready = waitReadable(fd, deadline);
        if (ready != IoStatus::Ok) {
            *status = ready;
            return -1;
        }
    }
}

IoStatus readExact(int fd, std::span<uint8_t> bytes, Deadline deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        IoStatus status;
        ptrdiff_t n = readSome(fd, bytes.subspan(done), deadline, &status);
        // On 0 (peer closed) or -1, readSome's status is returned, and the bytes already read stay
        // in the buffer.
        if (n <= 0) return status;
        done += static_cast<size_t>(n);
    }
    return IoStatus::Ok;
}

IoStatus connectWithin(int fd, const sockaddr* address, socklen_t length, Deadline deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The socket is made non-blocking so that connect returns EINPROGRESS at once instead of
    // blocking past the deadline.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return IoStatus::Error;
    IoStatus result = IoStatus::Ok;
    if (::connect(fd, address, length) < 0) {
        // After EINTR the connection still proceeds in the background, so it is awaited just like
        // EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = IoStatus::Error;
        } else {
            result = waitWritable(fd, deadline);
            if (result == IoStatus::Ok) {
                int err = 0;
                socklen_t len = sizeof(err);
                // Writability alone does not mean the connect succeeded. SO_ERROR holds its
                // result, such as ECONNREFUSED, which is copied into errno.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
                    if (err != 0) errno = err;
                    result = IoStatus::Error;
                }
            }
        }
    }
    // errno is saved around the fcntl that restores the flags, so the caller still sees the
    // connect's error.
    const int saved = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = saved;
    return result;
}

UniqueFd acceptWaiting(int listenFd, sockaddr* address, socklen_t* length) {
    for (;;) {
        UniqueFd fd(::accept4(listenFd, address, length, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // Only EINTR retries; a descriptor or any other errno, EAGAIN included, is returned as it
        // is.
        if (fd || errno != EINTR) return fd;
    }
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kvon
