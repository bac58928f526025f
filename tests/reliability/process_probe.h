// What the reliability tests observe of a running daemon from outside: its
// memory and descriptors as /proc reports them, and one local request over
// its UNIX socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace kvon::test {

// VmRSS of the process in KiB; 0 when it cannot be read.
size_t residentKiB(pid_t pid);

// The number of open descriptors of the process; 0 when it cannot be read.
size_t openDescriptors(pid_t pid);

// A connected UNIX stream socket; empty when the connect fails.
UniqueFd connectUnix(const std::string& path);

// Sends request on a fresh connection to the socket at path and reads until
// the daemon closes; nullopt when it does not answer within timeout.
std::optional<std::string> exchangeLocal(const std::string& path, const std::string& request,
                                         std::chrono::milliseconds timeout);

// A request for the daemon itself ("localhost"): answered without a peer.
std::string localRequest(const std::string& uri);

// Moves the test process to another working directory for the scope: the
// daemon's own code, when a test runs it in-process, logs to VESKCore.log
// in the working directory, which is not to be the build tree.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path home_;
};

}  // namespace kvon::test
