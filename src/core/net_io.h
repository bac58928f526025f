// Socket I/O bounded by deadlines.
//
// Every wait on a peer, a local client, an origin or a resolver goes through
// these helpers, so that no remote party can hold the daemon longer than the
// caller allows: a deadline is fixed once per exchange and a peer that
// trickles bytes cannot extend it. Sends never raise SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/unique_fd.h"

namespace kvon {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineAfter(std::chrono::milliseconds span) { return Clock::now() + span; }

enum class IoStatus {
    Ok,
    Closed,    // the peer closed before all bytes arrived
    TimedOut,  // the deadline passed
    Error,     // any other failure; errno is kept
};

const char* toString(IoStatus status);

// Waits until fd is readable (or writable) or the deadline passes.
// Returns Ok, TimedOut or Error.
IoStatus waitReadable(int fd, Deadline deadline);
IoStatus waitWritable(int fd, Deadline deadline);

// Writes every byte, continuing partial writes.
IoStatus writeAll(int fd, std::span<const uint8_t> bytes, Deadline deadline);
inline IoStatus writeAll(int fd, std::string_view text, Deadline deadline) {
    return writeAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                    deadline);
}

// Reads exactly bytes.size() bytes, across as many reads as it takes.
// Closed when the peer ends the stream first.
IoStatus readExact(int fd, std::span<uint8_t> bytes, Deadline deadline);

// One read of whatever is available, waiting for at least one byte.
// Returns the number of bytes read (0 when the peer closed), or -1 with
// *status set to TimedOut or Error.
ptrdiff_t readSome(int fd, std::span<uint8_t> bytes, Deadline deadline, IoStatus* status);

// Connects a socket within the deadline (non-blocking connect, then waits).
IoStatus connectWithin(int fd, const sockaddr* address, socklen_t length, Deadline deadline);

// Takes one waiting connection off a non-blocking listening socket, as a
// non-blocking, close-on-exec descriptor, trying again when a signal
// interrupts it. Empty, with errno kept, when none is waiting (EAGAIN) or
// the accept fails.
UniqueFd acceptWaiting(int listenFd, sockaddr* address = nullptr, socklen_t* length = nullptr);

// Process-wide: a write to a gone peer fails with EPIPE instead of a signal.
void ignoreSigpipe();

}  // namespace kvon
