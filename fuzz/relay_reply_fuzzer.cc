// The requesting node's whole road for a relayed request, with the peer's
// replies as the fuzz input: a real HttpInterpreter, RemoteTransport and
// DnsResolver in a network namespace of the process's own, where a scripted
// DNS server names every host 127.0.0.1 and a scripted peer on port 4443
// answers each request delta with the next reply plaintext.
//
// Input (FuzzedDataProvider): the local request, the first reply, the
// second reply. The request is handled twice, so that the second reply
// meets the cache the first one left. Every reply to the local client must
// be the one the pipeline's rules call for, and a well-formed HTTP reply.
#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <optional>

#include "core/net_io.h"
#include "core/unique_fd.h"
#include "fuzz_support.h"
#include "scripted_servers.h"
#include "gateway/http_interpreter.h"
#include "gateway/http_replies.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "support/private_network.h"
#include "sync/response_frame.h"
#include "upstream/body_rebuild.h"
#include "upstream/payload_indexer.h"

using namespace kvon;

namespace {

constexpr uint16_t kPeerPort = 4443;

fuzz::ScriptedPeer* peer = nullptr;
const DnsResolver* resolver = nullptr;

// What the requesting node keeps for the URL between the two requests.
struct CachedBody {
    std::string contentType;
    uint64_t version = 0;
    ItemMap items;
    std::string body;
};

std::string formatted(uint16_t status, const std::string& contentType, const std::string& body) {
    // A content type that cannot be a header value is the peer's fault.
    const bool headerValue = std::none_of(contentType.begin(), contentType.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
    });
    if (!headerValue) return std::string(kBadGatewayReply);
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                       status == 200 ? "OK" : "Bad Gateway", contentType, body.size(), body);
}

// The reply the client must get for one reply plaintext, and the cache after it.
std::string expectedReply(const Bytes& plaintext, std::optional<CachedBody>& cache) {
    std::optional<RemoteResponse> response;
    if (!plaintext.empty()) {
        const Bytes body(plaintext.begin() + 1, plaintext.end());
        try {
            RemoteResponse decoded;
            decoded.type = plaintext[0];
            if (plaintext[0] == 1) decoded.full = ResponseDelta::deserialize(body);
            if (plaintext[0] == 2) decoded.incremental = IncrementalDelta::deserialize(body);
            if (plaintext[0] >= 1 && plaintext[0] <= 3) response = decoded;
        } catch (const std::runtime_error&) {
        }
    }
    if (!response) {
        cache.reset();
        return std::string(kGatewayTimeoutReply);
    }
    switch (response->type) {
        case 1: {
            const ResponseDelta& full = response->full;
            cache = CachedBody{full.contentType, 1, PayloadIndexer::index(full.body), full.body};
            return formatted(full.status, full.contentType, full.body);
        }
        case 2: {
            if (!cache) return std::string(kIncrementalCacheMissReply);
            const IncrementalDelta& incremental = response->incremental;
            ItemMap items = PayloadIndexer::apply(cache->items, incremental.entries);
            std::string body = rebuildBody(cache->body, items);
            cache =
                CachedBody{incremental.contentType, incremental.newVersion, std::move(items), body};
            return formatted(incremental.status, incremental.contentType, body);
        }
        default:
            if (!cache) return std::string(kNoChangeCacheMissReply);
            return formatted(200, cache->contentType, cache->body);
    }
}

// A reply with a status line, then exactly Content-Type and Content-Length
// (or Content-Length alone) as whole lines, and as many body bytes as it
// announces.
void checkWellFormed(const std::string& reply) {
    const size_t blank = reply.find("\r\n\r\n");
    FUZZ_CHECK(blank != std::string::npos, "no blank line in the reply");
    const std::string head = reply.substr(0, blank);
    const std::string body = reply.substr(blank + 4);
    if (head == "HTTP/1.1 400 Bad Request") return;  // closed by the end of the connection
    size_t lines = 1;
    std::optional<size_t> length;
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                   "control byte inside a header line");
        if (at > 0) {
            ++lines;
            const bool known =
                line.starts_with("Content-Type: ") || line.starts_with("Content-Length: ");
            FUZZ_CHECK(known, "unexpected header line: " + line);
            if (line.starts_with("Content-Length: ")) length = std::stoull(line.substr(16));
        }
        at = end + 2;
    }
    FUZZ_CHECK(lines <= 3 && length == body.size(), "Content-Length");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    ignoreSigpipe();
    FUZZ_CHECK(test::enterPrivateNetwork(), "this target needs root for a network namespace");
    resolver = new DnsResolver("127.0.0.1", fuzz::startLoopbackDns());
    peer = new fuzz::ScriptedPeer(kPeerPort);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string request = in.ConsumeRandomLengthString(256);
    const std::string first = in.ConsumeRandomLengthString(kMaxFramePlaintext);
    const std::string second = in.ConsumeRemainingBytesAsString();
    const std::optional<std::string> uri = HttpInterpreter::parseUri(request);
    const std::string host = HttpInterpreter::parseHost(request).value_or("localhost");
    if (!uri || host == "localhost") return 0;  // answered without the peer

    RemoteTransport transport(*resolver);
    murkdb::MurkDB stateStore("");  // no file: memory only
    murkdb::MurkDB deltaStore("");
    DeltaRegistry registry(deltaStore);
    ResponseCache cache;
    HttpInterpreter interpreter(registry, stateStore, transport, cache);

    std::optional<CachedBody> model;
    for (const std::string& plaintext : {first, second}) {
        const uint64_t claimed = model ? model->version : 0;
        const Bytes reply(plaintext.begin(), plaintext.end());
        peer->setReply(reply);
        const std::string got = interpreter.handleRequest("fuzz", request);
        const std::string expected = expectedReply(reply, model);
        FUZZ_CHECK(got == expected, "reply to the client");
        checkWellFormed(got);
        const Delta sent = Delta::deserialize(peer->lastRequest());
        FUZZ_CHECK(sent.url == host && sent.uri == *uri && sent.cachedVersion == claimed,
                   "request delta");
        FUZZ_CHECK(transport.openCount() == 0, "descriptor left open");
    }
    return 0;
}
