// The serving node's way to the origin: one plain HTTP/1.1 GET per fetch,
// returning what follows the header block.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net_io.h"
#include "upstream/dns_resolver.h"

namespace kvon {

// A fetched body travels back to the requester in one full reply frame: at
// most 10,485,760 bytes, of which 28 are sealing overhead, 1 the reply's
// type byte and 18 + 24 the reply's fixed fields with the longest content
// type the listener sends ("text/html; charset=utf-8"). A larger body could
// never be delivered, so it is never gathered.
inline constexpr size_t kMaxFrameBytes = 10'485'760;
inline constexpr size_t kFrameSealBytes = 28;
inline constexpr size_t kFullReplyFixedBytes = 1 + 18;
inline constexpr size_t kLongestReplyContentType = sizeof("text/html; charset=utf-8") - 1;
inline constexpr size_t kMaxUpstreamBodyBytes =
    kMaxFrameBytes - kFrameSealBytes - kFullReplyFixedBytes - kLongestReplyContentType;

struct HttpFetchLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds sendTimeout{10'000};
    // Each read waits this long for data; what arrived before is kept.
    std::chrono::milliseconds readTimeout{10'000};
    // The whole exchange with the origin, from connecting to the last read,
    // so that an origin trickling bytes cannot hold the daemon's only thread
    // for long. The requesting node waits 10 s for its reply, so a fetch
    // that takes longer serves no one.
    std::chrono::milliseconds totalTimeout{10'000};
    size_t maxBodyBytes = kMaxUpstreamBodyBytes;
    // Room for the status line and headers on top of the body.
    size_t maxHeaderBytes = 64 * 1024;
};

// An origin's response as it arrives, read by read. It holds no socket, so
// any split of a response into reads can be tried on it directly.
class HttpResponseGatherer {
public:
    explicit HttpResponseGatherer(const HttpFetchLimits& limits) : limits_(limits) {}

    // Appends the bytes of one read; false once the response can no longer
    // fit the limits, when reading should stop.
    bool append(std::string_view bytes);
    // The response gathered so far; nothing (and a log line) when it
    // outgrew the limits.
    std::optional<std::string> take();

private:
    const HttpFetchLimits limits_;
    std::string response_;
    size_t separator_ = std::string::npos;
};

// What a fetch returns for a response it has gathered: the bytes after the
// first blank line, or the whole response when it has none; nothing when it
// is empty. Logs as the fetch does.
std::optional<std::string> parseHttpResponse(std::string response);

class LocalHttpClient {
public:
    // The resolver is shared and must outlive the client.
    explicit LocalHttpClient(const DnsResolver& resolver, HttpFetchLimits limits = {});

    // GET path from host:port ("Host" carries the host alone). Returns the
    // bytes after the first blank line, exactly as sent (possibly empty), or
    // the whole response when it has no blank line; empty when nothing
    // usable arrived. The status is not examined. A host or path holding a
    // control character or a blank is refused before anything is sent.
    std::optional<std::string> get(const std::string& host, uint16_t port,
                                   const std::string& path) const;

    const HttpFetchLimits& limits() const { return limits_; }

private:
    std::optional<std::string> receive(int fd, Deadline overall) const;

    const DnsResolver& resolver_;
    const HttpFetchLimits limits_;
};

}  // namespace kvon
