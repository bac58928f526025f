#include "gateway/http_interpreter.h"

#include <fmt/format.h>

#include <string_view>

#include "core/coding.h"
#include "core/log.h"
#include "gateway/http_replies.h"
#include "sync/length_field.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "HTTP";
constexpr std::string_view kProtocol = "http";
constexpr std::string_view kLocalHost = "localhost";

void log(const std::string& text) {
    logDebug(kComponent, text);
}

}  // namespace

HttpInterpreter::HttpInterpreter(DeltaRegistry& registry, murkdb::MurkDB& stateStore,
                                 ResponseCache& cache)
    : deltaRegistry(registry), stateStore(stateStore), cache(cache) {}

std::optional<std::string> HttpInterpreter::parseUri(const std::string& request) {
    constexpr std::string_view kGet = "GET ";
    if (request.size() <= kGet.size() || !request.starts_with(kGet)) return std::nullopt;
    // Ending at whichever delimiter comes first keeps CR and LF out of the
    // URI, which travels to the peer and into the requests it makes.
    const size_t end = request.find_first_of(" \r\n", kGet.size());
    return request.substr(kGet.size(), end == std::string::npos ? end : end - kGet.size());
}

std::optional<std::string> HttpInterpreter::parseHost(const std::string& request) {
    constexpr size_t kNameSize = 6;  // "Host: " or "host: "
    size_t at = request.find("Host: ");
    if (at == std::string::npos) at = request.find("host: ");
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + kNameSize;
    const size_t lineEnd = request.find_first_of("\r\n", start);
    std::string value =
        request.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    const size_t colon = value.find(':');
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
    constexpr std::string_view kOwner = "HttpInterpreter::storeState";
    Bytes record;
    record.reserve(16 + proto.size() + url.size() + uri.size());
    PutFixed32(&record, stateId);
    PutCheckedString32(&record, proto, kOwner);
    PutCheckedString32(&record, url, kOwner);
    PutCheckedString32(&record, uri, kOwner);
    stateStore.insert(std::move(record));
    log(fmt::format("Stored state {{StateID: {}, {{Proto: {}, URL: {}, URI: {}}}}}", stateId, proto,
                    url, uri));
}

std::string HttpInterpreter::rehydrateRequest(const Delta& delta) const {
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

    const uint32_t stateId = nextStateId++;
    storeState(stateId, std::string(kProtocol), host, uri);
    const uint64_t index = ++stateCounters[stateId];

    const std::string cacheKey = host + uri;
    uint64_t cachedVersion = 0;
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
    sessionUris.insert_or_assign(sessionId, uri);
    log(fmt::format("Updated session {} state -> \"{}\"", sessionId, uri));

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

std::string HttpInterpreter::relayToPeer(const std::string& host, const std::string& /*cacheKey*/,
                                         const Delta& delta) {
    // This node has no peer link, so every remote host is unreachable.
    log(fmt::format("No remote transport to reach {} for delta {}", host, delta.getIdString()));
    return std::string(kBadGatewayReply);
}

}  // namespace kvon
