// The serving node's whole road for a peer's request, with the peer's bytes
// and the origin's bodies as the fuzz input: a real PeerListener, with its
// LocalHttpClient and DnsResolver, in a network namespace of the process's
// own, where a scripted DNS server names every host 127.0.0.1 and a
// scripted origin on port 80 serves the next body.
//
// Input (FuzzedDataProvider), first a mode:
//   raw:   bytes a peer sends after connecting (handshake and all), then it
//          stops sending; the listener must finish with the connection;
//   delta: a URI, two origin bodies and whether the requester's claims are
//          honest. The peer, playing the requesting node, asks for the URI
//          twice, with the origin serving the first body, then the second,
//          and rebuilds each reply the way the requesting node does. With
//          honest claims it must end up with exactly the origin's body.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/net_io.h"
#include "core/unique_fd.h"
#include "fuzz_support.h"
#include "scripted_servers.h"
#include "gateway/http_interpreter.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "link/peer_listener.h"
#include "support/private_network.h"
#include "sync/response_frame.h"
#include "upstream/body_rebuild.h"
#include "upstream/payload_indexer.h"

using namespace kvon;

namespace {

constexpr uint16_t kPeerPort = 4443;
constexpr uint16_t kOriginPort = 80;
const std::string kHost = "origin.test";

UniqueFd connectTo(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const IoStatus connected =
        connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address),
                      deadlineAfter(std::chrono::seconds(5)));
    FUZZ_CHECK(connected == IoStatus::Ok, "cannot connect to the listener");
    return fd;
}

// The origin: reads a request up to its blank line, answers with the body
// set for it and closes.
class ScriptedOrigin {
  public:
    ScriptedOrigin() : listenFd_(fuzz::boundLoopbackSocket(SOCK_STREAM, kOriginPort)) {
        std::thread([this] { serve(); }).detach();
    }

    void setBody(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }

  private:
    void serve() {
        for (;;) {
            UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd) continue;
            const Deadline deadline = deadlineAfter(std::chrono::seconds(5));
            std::string request;
            uint8_t piece[4096];
            IoStatus status;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ptrdiff_t n = readSome(fd.get(), piece, deadline, &status);
                if (n <= 0) break;
                request.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
            }
            std::string body;
            {
                std::lock_guard lock(mutex_);
                body = body_;
            }
            writeAll(
                fd.get(),
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body),
                deadline);
        }
    }

    UniqueFd listenFd_;
    std::mutex mutex_;
    std::string body_;
};

const DnsResolver* resolver = nullptr;
ScriptedOrigin* origin = nullptr;

// The serving node, afresh for every input.
struct ServingNode {
    murkdb::MurkDB stateStore{""};  // no file: memory only
    murkdb::MurkDB deltaStore{""};
    DeltaRegistry registry{deltaStore};
    RemoteTransport unusedTransport{*resolver};
    ResponseCache unusedCache;
    HttpInterpreter interpreter{registry, stateStore, unusedTransport, unusedCache};
    LocalHttpClient httpClient{*resolver};
    PeerListener listener{kPeerPort, stateStore, registry, interpreter, httpClient};

    ServingNode() { FUZZ_CHECK(listener.start() >= 0, "the listener cannot start"); }
};

// Runs peer on a thread of its own while the listener serves its connection.
template <typename Peer>
void exchange(ServingNode& node, Peer&& peer) {
    std::thread requester(std::forward<Peer>(peer));
    node.listener.acceptAndHandle();
    requester.join();
}

void rawPeer(ServingNode& node, const std::string& bytes) {
    exchange(node, [&] {
        UniqueFd fd = connectTo(kPeerPort);
        const Deadline deadline = deadlineAfter(std::chrono::seconds(5));
        writeAll(fd.get(), bytes, deadline);
        ::shutdown(fd.get(), SHUT_WR);
        uint8_t piece[256];
        IoStatus status;
        size_t answered = 0;
        for (ptrdiff_t n; (n = readSome(fd.get(), piece, deadline, &status)) > 0;) answered += n;
        // At most our half of the handshake: no request ever arrived.
        FUZZ_CHECK(answered == 0 || answered == SessionCrypto::kHandshakeSize, "raw peer's answer");
    });
}

// What the requesting node holds for the URL.
struct Held {
    uint64_t version = 0;
    ItemMap items;
    std::string body;
};

// One request as the requesting node makes it; the reply plaintext, or
// nothing when the serving node gave none.
std::optional<Bytes> request(ServingNode& node, const std::string& uri, uint64_t claim) {
    std::optional<Bytes> reply;
    exchange(node, [&] {
        UniqueFd fd = connectTo(kPeerPort);
        const Deadline deadline = deadlineAfter(std::chrono::seconds(20));
        SessionCrypto crypto;
        FUZZ_CHECK(handshakeAsInitiator(fd.get(), crypto, deadline, "FuzzPeer"), "handshake");
        const Delta delta(Uuid{}, 1, "", uri, "http", kHost, uri, claim);
        FUZZ_CHECK(writeSealedFrame(fd.get(), crypto, delta.serialize(), deadline, "FuzzPeer"),
                   "sending the delta");
        Bytes plaintext;
        if (readSealedFrame(fd.get(), crypto, &plaintext, deadline)) reply = plaintext;
    });
    return reply;
}

// The requesting node's reading of a reply; the body its client gets, or
// nothing for a reply it could not use.
std::optional<std::string> take(const Bytes& reply, std::optional<Held>& held) {
    FUZZ_CHECK(!reply.empty(), "empty reply");
    const Bytes body(reply.begin() + 1, reply.end());
    switch (reply[0]) {
        case 1: {
            const ResponseDelta full = ResponseDelta::deserialize(body);
            if (full.status != 200) return std::nullopt;
            held = Held{1, PayloadIndexer::index(full.body), full.body};
            return full.body;
        }
        case 2: {
            const IncrementalDelta incremental = IncrementalDelta::deserialize(body);
            if (!held) return std::nullopt;
            FUZZ_CHECK(incremental.baseVersion == held->version, "incremental base");
            ItemMap items = PayloadIndexer::apply(held->items, incremental.entries);
            std::string rebuilt = rebuildBody(held->body, items);
            held = Held{incremental.newVersion, std::move(items), rebuilt};
            return rebuilt;
        }
        case 3:
            FUZZ_CHECK(readNoChangeBody(body).has_value(), "no-change notice");
            if (!held) return std::nullopt;
            return held->body;
    }
    fuzz::checkFailed("reply type", __FILE__, __LINE__, std::to_string(reply[0]));
}

bool isSafePath(const std::string& path) {
    return std::none_of(path.begin(), path.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    ignoreSigpipe();
    FUZZ_CHECK(test::enterPrivateNetwork(), "this target needs root for a network namespace");
    resolver = new DnsResolver("127.0.0.1", fuzz::startLoopbackDns());
    origin = new ScriptedOrigin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ServingNode node;
    if (in.ConsumeBool()) {
        rawPeer(node, in.ConsumeRemainingBytesAsString());
        return 0;
    }
    const std::string uri = in.ConsumeRandomLengthString(64);
    const std::string bodies[] = {in.ConsumeRandomLengthString(2048),
                                  in.ConsumeRandomLengthString(2048)};
    const bool honest = in.ConsumeBool();

    std::optional<Held> held;
    for (const std::string& body : bodies) {
        origin->setBody(body);
        const uint64_t claim = honest ? (held ? held->version : 0) : in.ConsumeIntegral<uint64_t>();
        const std::optional<Bytes> reply = request(node, uri, claim);
        FUZZ_CHECK(reply.has_value(), "no reply to a well-formed request");
        const std::optional<std::string> got = take(*reply, held);
        if (!isSafePath(uri)) {
            FUZZ_CHECK(!got && (*reply)[0] == 1, "an unsafe path was fetched");
            continue;
        }
        if (honest) FUZZ_CHECK(got == body, "the requester's body differs from the origin's");
    }
    return 0;
}
