// The requesting node's gateway: turns one raw local request into the reply
// text for the client. It records the session's state in stateregistry.db,
// builds and stores the request delta, and answers requests for localhost
// itself. Used from the daemon's main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/response_cache.h"
#include "link/remote_transport.h"
#include "murkdb/murkdb.h"
#include "sync/delta.h"
#include "sync/delta_registry.h"

namespace kvon {

class HttpInterpreter {
  public:
    HttpInterpreter(DeltaRegistry& registry, murkdb::MurkDB& stateStore, RemoteTransport& transport,
                    ResponseCache& cache);

    // The URI of a "GET " request line: the text up to the first blank, CR
    // or LF. Nothing for any other method or a request of 4 bytes or fewer.
    static std::optional<std::string> parseUri(const std::string& request);
    // The value of the first "Host: " header (else the first "host: "), up
    // to the first CR or LF and cut at its first colon. Nothing when absent.
    static std::optional<std::string> parseHost(const std::string& request);
    std::optional<std::string> getLastUri(const std::string& sessionId) const;

    // Appends a session state record: stateId u32, then proto, url and uri
    // each as a u32 length and its bytes.
    void storeState(uint32_t stateId, const std::string& proto, const std::string& url,
                    const std::string& uri);
    // The GET request text that a delta stands for.
    std::string rehydrateRequest(const Delta& delta) const;

    // The complete reply for the client; never empty.
    std::string handleRequest(const std::string& sessionId, const std::string& request);

  private:
    static std::string answerLocally(const std::string& uri);
    // The road to the peer that serves host: send the delta, turn its answer
    // into the reply and keep the cache in step.
    std::string relayToPeer(const std::string& host, const std::string& cacheKey,
                            const Delta& delta);
    void forgetCachedBody(const std::string& cacheKey, std::string_view why);
    std::string takeFull(const std::string& cacheKey, const RemoteResponse& response);
    // The changes applied to the cached items; the body keeps the cached
    // body's final line feed, which items cannot carry.
    std::string takeIncremental(const std::string& cacheKey, const RemoteResponse& response);
    std::string takeNoChange(const std::string& cacheKey, const RemoteResponse& response);
    static std::string formatReply(uint16_t status, const std::string& contentType,
                                   const std::string& body);

    DeltaRegistry& deltaRegistry;
    murkdb::MurkDB& stateStore;
    RemoteTransport& transport;
    ResponseCache& cache;
    std::unordered_map<std::string, std::string> sessionUris;
    // The serving node (its address) whose reply made each cached body.
    std::unordered_map<std::string, std::string> cacheSources;
    std::unordered_map<uint32_t, uint64_t> stateCounters;
    uint32_t nextStateId = 100;
};

}  // namespace kvon
