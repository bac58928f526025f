// Fixed replies of the local HTTP gateway, returned byte for byte.
#pragma once

#include <string_view>

namespace kvon {

// No Content-Length: the client reads the body until the daemon closes.
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\n\r\n400: Bad Request";
inline constexpr std::string_view kBadGatewayReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\n\r\n502: Bad Gateway";
inline constexpr std::string_view kGatewayTimeoutReply =
    "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n\r\n"
    "504: Gateway Timeout\r\n";
inline constexpr std::string_view kIncrementalCacheMissReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 31\r\n\r\nCache miss on incremental delta";
inline constexpr std::string_view kNoChangeCacheMissReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 23\r\n\r\nCache miss on no-change";

}  // namespace kvon
