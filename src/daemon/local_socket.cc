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
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        printLine("Failed to create socket");
        return {};
    }
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        printLine(fmt::format("Failed to bind UNIX socket: {}", path));
        return {};
    }
    if (::listen(fd.get(), 16) < 0) {
        printLine("Failed to listen on UNIX socket");
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

void serveLocalConnection(int listenFd, const RequestHandler& handler) {
    UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;

    uint8_t buffer[kMaxLocalRequest];
    IoStatus status;
    ptrdiff_t got = readSome(client.get(), buffer, deadlineAfter(kLocalReadTimeout), &status);
    if (got <= 0 || !handler) return;

    std::string reply;
    try {
        reply = handler(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got)));
    } catch (const std::exception& e) {
        logDebug("HTTP", fmt::format("Request failed: {}", e.what()));
        return;
    }
    writeAll(client.get(), reply, deadlineAfter(kLocalWriteTimeout));
}

}  // namespace kvon
