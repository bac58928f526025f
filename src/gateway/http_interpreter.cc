/*
 * Turns one raw local GET request into reply text. handleRequest parses the URI and Host, appends
 * a session state record and a delta, and then either answers for localhost itself or relays the
 * delta to the peer that host resolves to, on port 4443. The peer answers in one of three kinds: a
 * full body is cached as a baseline, an incremental reply is applied to the cached items and the
 * body rebuilt, and a no-change reply returns the cached body. cacheSources ties each cached body
 * to the address that produced it, and forgetCachedBody drops both whenever the peer may hold a
 * different baseline. All state lives in plain maps with no locking.
 */
#include "gateway/http_interpreter.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/coding.h"
#include "core/log.h"
#include "gateway/http_replies.h"
#include "link/frame_io.h"
#include "sync/response_frame.h"
#include "sync/session_state.h"
#include "upstream/body_rebuild.h"
#include "upstream/payload_indexer.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "HTTP";
constexpr std::string_view kProtocol = "http";
constexpr std::string_view kLocalHost = "localhost";

constexpr uint16_t kPeerPort = 4443;

void log(const std::string& text) {
    logDebug(kComponent, text);
}

// A reply larger than its body saves a negative amount, printed with its sign.
int64_t savedBytes(uint64_t bodyBytes, uint64_t wireBytes) {
    return static_cast<int64_t>(bodyBytes) - static_cast<int64_t>(wireBytes);
}

// Visible bytes, blanks and tabs only (an HTTP field value).
bool isHeaderValue(std::string_view text) {
    // Tab is allowed; DEL and every other byte below 0x20 fail the check, while bytes from 0x80
    // upward pass.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

double reductionPercent(uint64_t bodyBytes, uint64_t wireBytes) {
    // The zero check avoids dividing by zero. Body 1000 and wire 120 give (1 - 0.12) * 100 = 88.0.
    if (bodyBytes == 0) return 0.0;
    return (1.0 - static_cast<double>(wireBytes) / static_cast<double>(bodyBytes)) * 100.0;
}

}  // namespace

HttpInterpreter::HttpInterpreter(DeltaRegistry& registry, murkdb::MurkDB& stateStore,
                                 RemoteTransport& transport, ResponseCache& cache)
    : deltaRegistry(registry), stateStore(stateStore), transport(transport), cache(cache) {}

std::optional<std::string> HttpInterpreter::parseUri(const std::string& request) {
    constexpr std::string_view kGet = "GET ";
    // A request of exactly "GET " has no room for a URI, so it fails along with any other method.
    if (request.size() <= kGet.size() || !request.starts_with(kGet)) return std::nullopt;
    // Ending at whichever delimiter comes first keeps CR and LF out of the
    // URI, which travels to the peer and into the requests it makes.
    const size_t end = request.find_first_of(" \r\n", kGet.size());
    // end is an index into the whole request, so the length is end minus 4: in "GET /a HTTP/1.1"
    // end is 6, giving substr(4, 2) = "/a". With no delimiter, npos takes the rest of the request.
    return request.substr(kGet.size(), end == std::string::npos ? end : end - kGet.size());
}

std::optional<std::string> HttpInterpreter::parseHost(const std::string& request) {
    // Only these two spellings match, so "HOST: " finds nothing and the caller falls back to
    // localhost.
    constexpr size_t kNameSize = 6;  // "Host: " or "host: "
    size_t at = request.find("Host: ");
    if (at == std::string::npos) at = request.find("host: ");
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + kNameSize;
    const size_t lineEnd = request.find_first_of("\r\n", start);
    std::string value =
        request.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    const size_t colon = value.find(':');
    // The colon cut drops a port: "example.com:8080" becomes "example.com".
    if (colon != std::string::npos) value.resize(colon);
    return value;
}

std::optional<std::string> HttpInterpreter::getLastUri(const std::string& sessionId) const {
    auto it = sessionUris.find(sessionId);
    if (it == sessionUris.end()) return std::nullopt;
    return it->second;
}

void HttpInterpreter::storeState(uint32_t stateId, const std::string& proto, const std::string& url,
                                 const std::string& uri) {
    // Each call appends a new record; earlier records for the session are left as they are.
    stateStore.insert(encodeSessionState(stateId, proto, url, uri));
    log(fmt::format("Stored state {{StateID: {}, {{Proto: {}, URL: {}, URI: {}}}}}", stateId, proto,
                    url, uri));
}

std::string HttpInterpreter::rehydrateRequest(const Delta& delta) const {
    // Here delta.url holds the host, since handleRequest passes the host in the url position.
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", delta.uri, delta.url);
    log(fmt::format("Rehydrated request from delta {}:", delta.getIdString()));
    log(fmt::format("  GET {} HTTP/1.1", delta.uri));
    log(fmt::format("  Host: {}", delta.url));
    return request;
}

std::string HttpInterpreter::handleRequest(const std::string& sessionId,
                                           const std::string& request) {
    log(fmt::format("Received request from session {}", sessionId));
    const std::optional<std::string> parsedUri = parseUri(request);
    if (!parsedUri) {
        log("Failed to parse URI \u2014 not a valid GET request");
        return std::string(kBadRequestReply);
    }
    const std::string& uri = *parsedUri;
    log(fmt::format("Parsed URI=\"{}\" for session {}", uri, sessionId));
    // A request with no Host header defaults to localhost and is therefore answered locally.
    const std::string host = parseHost(request).value_or(std::string(kLocalHost));
    log(fmt::format("Parsed Host=\"{}\" for session {}", host, sessionId));

    std::string previousUri;
    if (auto it = sessionUris.find(sessionId); it != sessionUris.end()) {
        previousUri = it->second;
        log(fmt::format("Session {}: previous URI=\"{}\", new URI=\"{}\"", sessionId, previousUri,
                        uri));
    } else {
        log(fmt::format("Session {}: first request (no previous URI)", sessionId));
    }

    // IDs start at 100 and grow by one per request, so each new stateId's counter starts from zero
    // and index comes out as 1.
    const uint32_t stateId = nextStateId++;
    storeState(stateId, std::string(kProtocol), host, uri);
    const uint64_t index = ++stateCounters[stateId];

    // Host and URI are joined with no separator: "example.com" and "/a" give "example.com/a".
    const std::string cacheKey = host + uri;
    uint64_t cachedVersion = 0;
    // A version of 0 means no cached body; relayToPeer treats any other value as a claim on a
    // cached base.
    if (cache.has(cacheKey)) {
        cachedVersion = cache.get(cacheKey)->version;
        log(fmt::format("Cache hit for {}: version={}", cacheKey, cachedVersion));
    }

    const Delta delta(index, std::move(previousUri), uri, std::string(kProtocol), host, uri,
                      cachedVersion);
    log(fmt::format("Created delta {} index={} for session {} (StateID={}, cachedVersion={})",
                    delta.getIdString(), index, sessionId, stateId, cachedVersion));
    deltaRegistry.store(delta);
    log(fmt::format("Stored delta {} in registry", delta.getIdString()));
    // The session URI is updated before the relay, so even a failed exchange becomes the previous
    // URI for the next request.
    sessionUris.insert_or_assign(sessionId, uri);
    log(fmt::format("Updated session {} state -> \"{}\"", sessionId, uri));

    // Localhost requests still leave a state record and a delta behind before they are answered.
    if (host == kLocalHost) return answerLocally(uri);
    return relayToPeer(host, cacheKey, delta);
}

std::string HttpInterpreter::answerLocally(const std::string& uri) {
    const std::string body = fmt::format("OK: {}", uri);
    log(fmt::format("Responded 200 OK: {}", uri));
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: text/plain\r\n\r\n{}", body.size(),
        body);
}

std::string HttpInterpreter::relayToPeer(const std::string& host, const std::string& cacheKey,
                                         const Delta& delta) {
    const std::optional<std::string> address = transport.resolve(host);
    if (!address) {
        log(fmt::format("Failed to resolve {}", host));
        return std::string(kBadGatewayReply);
    }
    // A cached body is a base only for the serving node it came from: the
    // one that answers now (a name may resolve to several) knows nothing of it.
    std::optional<Delta> unclaimed;
    const auto source = cacheSources.find(cacheKey);
    // If a body was cached from one address and the host now resolves to another, or no source was
    // recorded for it, the claim is withdrawn.
    if (delta.cachedVersion != 0 && (source == cacheSources.end() || source->second != *address)) {
        forgetCachedBody(cacheKey, "another serving node answers now");
        // A copy is changed because delta is const and is already stored in the registry with its
        // original version.
        unclaimed.emplace(delta);
        unclaimed->cachedVersion = 0;
    }
    const Delta& sent = unclaimed ? *unclaimed : delta;
    const int fd = transport.connectTo(*address, kPeerPort);
    if (fd < 0) {
        log(fmt::format("Failed to connect to {}:{}", *address, kPeerPort));
        return std::string(kBadGatewayReply);
    }
    // The transport bounds the wait for the reply by the same 10 s.
    const timeval receiveTimeout{std::chrono::seconds(kPeerExchangeTimeout).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof(receiveTimeout));
    // Send and receive failures both drop the cached body, since the peer may have acted on the
    // request.
    if (!transport.sendDelta(fd, sent)) {
        transport.closePeer(fd);
        forgetCachedBody(cacheKey, "exchange failed");
        log("Failed to send delta to remote");
        return std::string(kBadGatewayReply);
    }
    RemoteResponse response;
    const bool received = transport.receiveResponse(fd, response);
    // The socket is closed before the result is examined, so it never outlives the exchange.
    transport.closePeer(fd);
    if (!received) {
        forgetCachedBody(cacheKey, "exchange failed");
        log("Failed to receive response from remote (timeout or error)");
        return std::string(kGatewayTimeoutReply);
    }
    // The switch covers all three response kinds; the return after it handles any other value the
    // cast might produce.
    switch (static_cast<ResponseType>(response.type)) {
        case ResponseType::Full:
            // Only a full reply records its source; the later incremental and no-change replies
            // rely on the check made before sending.
            cacheSources[cacheKey] = *address;
            return takeFull(cacheKey, response);
        case ResponseType::Incremental: return takeIncremental(cacheKey, response);
        case ResponseType::NoChange: return takeNoChange(cacheKey, response);
    }
    return std::string(kBadGatewayReply);  // the transport accepts no other type
}

// The peer may have taken the request and answered it, and it then counts on
// this node holding the answer's body. Holding the older body instead could
// make a later incremental reply rebuild the wrong page, so nothing is kept:
// the next request claims no version and gets the full body.
void HttpInterpreter::forgetCachedBody(const std::string& cacheKey, std::string_view why) {
    // The source is erased even when there is no cache entry, so a stale source never outlives its
    // body.
    cacheSources.erase(cacheKey);
    if (!cache.has(cacheKey)) return;
    cache.remove(cacheKey);
    log(fmt::format("Dropped cached body for {} ({})", cacheKey, why));
}

std::string HttpInterpreter::takeFull(const std::string& cacheKey, const RemoteResponse& response) {
    const ResponseDelta& full = response.full;
    // A full body is stored as version 1, with items indexed from the body, and becomes the base
    // that incremental replies are applied to.
    cache.store(cacheKey, CacheEntry{full.stateId, cacheKey, full.contentType, 1,
                                     PayloadIndexer::index(full.body), full.body,
                                     std::chrono::steady_clock::now()});
    log(fmt::format("Full response: status={}, payload={} bytes, wire={} bytes (cached, baseline)",
                    full.status, full.body.size(), response.wireBytes));
    return formatReply(full.status, full.contentType, full.body);
}

std::string HttpInterpreter::takeIncremental(const std::string& cacheKey,
                                             const RemoteResponse& response) {
    const IncrementalDelta& incremental = response.incremental;
    const CacheEntry* cached = cache.get(cacheKey);
    // Without a cached entry there is nothing to apply the changes to, so the fixed 502 reply is
    // returned instead.
    if (!cached) {
        log("Incremental response but cache is empty \u2014 cannot apply");
        return std::string(kIncrementalCacheMissReply);
    }
    // The changed items are rebuilt into a body using the cached body as the template.
    ItemMap items = PayloadIndexer::apply(cached->items, incremental.entries);
    std::string body = rebuildBody(cached->body, items);
    log(fmt::format(
        "Incremental response: {} entries changed, wire={} bytes, rehydrated={} bytes, saved={} "
        "bytes ({:.1f}% reduction)",
        incremental.entries.size(), response.wireBytes, body.size(),
        savedBytes(body.size(), response.wireBytes), reductionPercent(body.size(), response.wireBytes)));
    // The reply is built first, because the body and items are moved into the new cache entry
    // afterwards.
    std::string reply = formatReply(incremental.status, incremental.contentType, body);
    cache.store(cacheKey, CacheEntry{incremental.stateId, cacheKey, incremental.contentType,
                                     incremental.newVersion, std::move(items), std::move(body),
                                     std::chrono::steady_clock::now()});
    return reply;
}

std::string HttpInterpreter::takeNoChange(const std::string& cacheKey,
                                          const RemoteResponse& response) {
    const CacheEntry* cached = cache.get(cacheKey);
    if (!cached) {
        log("NoChange response but cache is empty");
        return std::string(kNoChangeCacheMissReply);
    }
    log(fmt::format(
        "NoChange response: wire={} bytes, returning cached {} bytes, saved={} bytes ({:.1f}% "
        "reduction)",
        response.wireBytes, cached->body.size(), savedBytes(cached->body.size(), response.wireBytes),
        reductionPercent(cached->body.size(), response.wireBytes)));
    // A no-change reply always answers 200, with the cached content type.
    return formatReply(200, cached->contentType, cached->body);
}

std::string HttpInterpreter::formatReply(uint16_t status, const std::string& contentType,
                                         const std::string& body) {
    // The content type comes from the peer and becomes a header line of the
    // client's reply: a CR or LF in it would add header lines or end the
    // header block early, and any control byte makes the line invalid.
    if (!isHeaderValue(contentType)) {
        log(fmt::format("Refusing the peer's content type {:?}: control character",
                        contentType));
        return std::string(kBadGatewayReply);
    }
    log(fmt::format("Returning response: status={}, payload={} bytes", status, body.size()));
    // Only 200 gets "OK"; every other status gets the phrase "Bad Gateway", so 404 becomes
    // "HTTP/1.1 404 Bad Gateway".
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                       status == 200 ? "OK" : "Bad Gateway", contentType, body.size(), body);
}

}  // namespace kvon
