// Local requests as the gateway reads them from the UNIX socket: the URI and
// Host parsers on any text, and the whole handling of requests the node
// answers itself (Host localhost or no Host at all). A request for another
// host would go to the network and is left to the relay tests.
//
// The input is the request text; it is handled twice in one session, so the
// second delta names the first request's URI as where the session was.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "fuzz_support.h"
#include "gateway/http_interpreter.h"
#include "gateway/http_replies.h"
#include "sync/session_state.h"

using namespace kvon;

namespace {

constexpr std::string_view kDelimiters = " \r\n";

// The URI as the header comment describes it: after "GET ", up to the first
// blank, CR or LF.
std::optional<std::string> uriByHand(const std::string& request) {
    if (request.size() <= 4 || request.compare(0, 4, "GET ") != 0) return std::nullopt;
    std::string uri;
    for (size_t i = 4; i < request.size() && kDelimiters.find(request[i]) == std::string::npos; ++i)
        uri.push_back(request[i]);
    return uri;
}

// The first "Host: " (else "host: ") header's value, up to CR or LF, without
// a port.
std::optional<std::string> hostByHand(const std::string& request) {
    size_t at = request.find("Host: ");
    if (at == std::string::npos) at = request.find("host: ");
    if (at == std::string::npos) return std::nullopt;
    std::string host;
    for (size_t i = at + 6; i < request.size(); ++i) {
        const char c = request[i];
        if (c == '\r' || c == '\n' || c == ':') break;
        host.push_back(c);
    }
    return host;
}

std::string localReply(const std::string& uri) {
    const std::string body = "OK: " + uri;
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: text/plain\r\n\r\n{}", body.size(),
        body);
}

std::vector<Delta> storedDeltas(const DeltaRegistry& registry) {
    std::vector<Delta> deltas;
    registry.for_each([&](const Delta& delta) { deltas.push_back(delta); });
    return deltas;
}

std::vector<Bytes> storedRecords(const murkdb::MurkDB& store) {
    std::vector<Bytes> records;
    store.for_each([&](const murkdb::Record& record) { records.push_back(record.data); });
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request = fuzz::textOf(data, size);
    const std::optional<std::string> uri = HttpInterpreter::parseUri(request);
    const std::optional<std::string> host = HttpInterpreter::parseHost(request);
    FUZZ_CHECK(uri == uriByHand(request), "parseUri");
    FUZZ_CHECK(host == hostByHand(request), "parseHost");
    if (uri && host && *host != "localhost") return 0;

    static const DnsResolver unusedResolver("127.0.0.1", 53);
    RemoteTransport transport(unusedResolver);
    murkdb::MurkDB stateStore("");  // no file: memory only
    murkdb::MurkDB deltaStore("");
    DeltaRegistry registry(deltaStore);
    ResponseCache cache;
    HttpInterpreter interpreter(registry, stateStore, transport, cache);

    const std::string first = interpreter.handleRequest("fuzz", request);
    const std::string second = interpreter.handleRequest("fuzz", request);
    if (!uri) {
        FUZZ_CHECK(first == kBadRequestReply && second == kBadRequestReply, "bad request reply");
        FUZZ_CHECK(stateStore.count() == 0 && deltaStore.count() == 0, "a bad request was stored");
        return 0;
    }
    FUZZ_CHECK(first == localReply(*uri) && second == first, "local reply");
    FUZZ_CHECK(interpreter.getLastUri("fuzz") == uri, "session URI");

    // Newest first: StateIDs 101 and 100, the second delta coming from the
    // first request's URI.
    const std::vector<Bytes> states = storedRecords(stateStore);
    FUZZ_CHECK(states.size() == 2 &&
                   states[0] == encodeSessionState(101, "http", "localhost", *uri) &&
                   states[1] == encodeSessionState(100, "http", "localhost", *uri),
               "session state records");
    const std::vector<Delta> deltas = storedDeltas(registry);
    FUZZ_CHECK(deltas.size() == 2, "stored deltas");
    for (size_t i = 0; i < 2; ++i) {
        const Delta& delta = deltas[i];
        FUZZ_CHECK(delta.index == 1 && delta.newValue == *uri && delta.uri == *uri &&
                       delta.protocol == "http" && delta.url == "localhost" &&
                       delta.cachedVersion == 0 && delta.oldValue == (i == 0 ? *uri : ""),
                   "stored delta fields");
    }
    return 0;
}
