// The local HTTP socket: one request per connection, one reply, then close.
#pragma once

#include <chrono>
#include <functional>
#include <string>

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

// Accepts one connection, reads it once (at most 4095 bytes, bounded in
// time), hands a non-empty request to handler, writes the reply and closes.
// An empty handler reads and closes without a reply. Errors from the
// handler close the connection; they never leave this function.
void serveLocalConnection(int listenFd, const RequestHandler& handler);

}  // namespace kvon
