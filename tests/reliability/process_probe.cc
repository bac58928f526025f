/*
 * Reads a daemon's resident memory and open descriptors from /proc, and sends one local request
 * over its UNIX socket, reading until the daemon closes, all within one deadline.
 * ScopedWorkingDirectory changes the working directory and restores it when it leaves scope.
 */
#include "reliability/process_probe.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/net_io.h"

namespace kvon::test {

size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib;
        }
        // After a key that is not VmRSS, the rest of its line is skipped, so the next read is the
        // next key.
        status.ignore(4096, '\n');
    }
    return 0;
}

size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    size_t count = 0;
    // Counting stops at the first error, so a process that is gone gives 0.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

UniqueFd connectUnix(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path allows is cut, and the zeroed address keeps it terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
        return {};
    return fd;
}

std::optional<std::string> exchangeLocal(const std::string& path, const std::string& request,
                                         std::chrono::milliseconds timeout) {
    // One deadline bounds the write and all reads together, not each read.
    const Deadline deadline = deadlineAfter(timeout);
    UniqueFd fd = connectUnix(path);
    if (!fd || writeAll(fd.get(), request, deadline) != IoStatus::Ok) return std::nullopt;
    std::string reply;
    uint8_t buffer[4096];
    for (;;) {
        IoStatus status;
        const ptrdiff_t n = readSome(fd.get(), buffer, deadline, &status);
        // Zero bytes means the daemon closed, so the reply is complete; a negative result from a
        // timeout or error drops it.
        if (n == 0) return reply;
        if (n < 0) return std::nullopt;
        reply.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
}

std::string localRequest(const std::string& uri) {
    return "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : home_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    std::error_code ec;
    // Uses the error_code form so the destructor never throws.
    std::filesystem::current_path(home_, ec);
}

}  // namespace kvon::test
