#include "upstream/local_http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/net_io.h"
#include "core/unique_fd.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "HTTPCLIENT";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr size_t kReadChunkBytes = 4096;

// Host and path come from a remote peer: a CR, LF or any other control
// byte or blank could add header lines or whole requests to what we send.
bool isSafeRequestText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

std::string failureText(IoStatus status) {
    if (status == IoStatus::TimedOut) return toString(status);
    return std::strerror(errno);
}

// True once the response gathered so far can no longer yield a result within
// the limits: its body is over the cap, or no header end has come within
// the header allowance on top of it.
bool outgrowsLimits(size_t received, size_t separator, const HttpFetchLimits& limits) {
    if (separator == std::string::npos) {
        return received > limits.maxBodyBytes + limits.maxHeaderBytes;
    }
    return received - separator - kHeaderEnd.size() > limits.maxBodyBytes;
}

}  // namespace

LocalHttpClient::LocalHttpClient(const DnsResolver& resolver, HttpFetchLimits limits)
    : resolver_(resolver), limits_(limits) {}

std::optional<std::string> LocalHttpClient::get(const std::string& host, uint16_t port,
                                                const std::string& path) const {
    if (!isSafeRequestText(host) || !isSafeRequestText(path)) {
        logDebug(kComponent, fmt::format("Refusing to fetch host {:?} path {:?}: control "
                                         "character or blank",
                                         host, path));
        return std::nullopt;
    }
    logDebug(kComponent, fmt::format("Resolving {} via DnsResolver...", host));
    const std::optional<std::string> ip = resolver_.resolve(host);
    if (!ip) {
        logDebug(kComponent, fmt::format("Failed to resolve {}", host));
        return std::nullopt;
    }
    logDebug(kComponent, fmt::format("Connecting to {}:{}", *ip, port));
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        logDebug(kComponent, "Failed to create TCP socket");
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip->c_str(), &address.sin_addr) != 1) {
        logDebug(kComponent, fmt::format("Invalid IP address: {}", *ip));
        return std::nullopt;
    }
    // Each step has its own bound, and all of them together the exchange's.
    const Deadline overall = deadlineAfter(limits_.totalTimeout);
    auto within = [&](std::chrono::milliseconds step) {
        return std::min(overall, deadlineAfter(step));
    };
    const IoStatus connected =
        connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address),
                      within(limits_.connectTimeout));
    if (connected != IoStatus::Ok) {
        logDebug(kComponent,
                 fmt::format("Failed to connect to {}:{}: {}", *ip, port, failureText(connected)));
        return std::nullopt;
    }

    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host);
    logDebug(kComponent, fmt::format("Sending GET {}", path));
    if (writeAll(fd.get(), request, within(limits_.sendTimeout)) != IoStatus::Ok) {
        logDebug(kComponent, "Failed to send request");
        return std::nullopt;
    }
    std::optional<std::string> response = receive(fd.get(), overall);
    fd.reset();
    if (!response) return std::nullopt;
    return parseHttpResponse(std::move(*response));
}

// Everything the origin sends until it closes, a read waits out its
// time-out or the whole exchange runs out of time; empty only when the
// response outgrows the limits.
std::optional<std::string> LocalHttpClient::receive(int fd, Deadline overall) const {
    HttpResponseGatherer gatherer(limits_);
    uint8_t chunk[kReadChunkBytes];
    while (Clock::now() < overall) {
        IoStatus status;
        const Deadline readDeadline = std::min(overall, deadlineAfter(limits_.readTimeout));
        const ptrdiff_t n = readSome(fd, chunk, readDeadline, &status);
        if (n <= 0) break;
        const std::string_view bytes(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
        if (!gatherer.append(bytes)) break;
    }
    if (Clock::now() >= overall) {
        logDebug(kComponent, fmt::format("Response not complete within {} ms, using what arrived",
                                         limits_.totalTimeout.count()));
    }
    return gatherer.take();
}

bool HttpResponseGatherer::append(std::string_view bytes) {
    // The separator may straddle two reads.
    const size_t searchFrom = response_.size() < 3 ? 0 : response_.size() - 3;
    response_.append(bytes);
    if (separator_ == std::string::npos) separator_ = response_.find(kHeaderEnd, searchFrom);
    return !outgrowsLimits(response_.size(), separator_, limits_);
}

std::optional<std::string> HttpResponseGatherer::take() {
    const bool tooLarge = separator_ == std::string::npos
                              ? response_.size() > limits_.maxBodyBytes
                              : outgrowsLimits(response_.size(), separator_, limits_);
    if (tooLarge) {
        logDebug(kComponent, fmt::format("Response body exceeds {} bytes, fetch abandoned",
                                         limits_.maxBodyBytes));
        return std::nullopt;
    }
    return std::move(response_);
}

std::optional<std::string> parseHttpResponse(std::string response) {
    logDebug(kComponent, fmt::format("Received response ({} bytes)", response.size()));
    if (response.empty()) {
        logDebug(kComponent, "Empty response from server");
        return std::nullopt;
    }
    const size_t separator = response.find(kHeaderEnd);
    if (separator == std::string::npos) {
        logDebug(kComponent, "No header/body separator found, returning raw response");
        return response;
    }
    response.erase(0, separator + kHeaderEnd.size());
    return response;
}

}  // namespace kvon
