/*
 * Serves peer requests over TCP. start opens a non-blocking listening socket, and each accepted
 * connection becomes a PeerConnection in the pending list, driven either by the daemon's poll loop
 * (watch, then onPolled) or by acceptAndHandle. advance reads only what the current step needs;
 * onBytes first collects and answers the handshake message, then assembles and opens one request
 * frame. serveRequest records the state, fetches the page from the origin and has answer pick a
 * full, incremental or no-change reply through the planner and tracker. The sealed reply goes out
 * as the socket drains, and a connection leaves the list once its reply is out, it fails, or its
 * deadline passes.
 */
#include "link/peer_listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "core/log.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "sync/response_frame.h"
#include "sync/session_state.h"
#include "upstream/payload_indexer.h"

namespace kvon {

namespace {

const std::string kComponent = "PeerListener";
// Every origin fetch in answer goes to this port, whatever protocol the delta names.
constexpr uint16_t kOriginPort = 80;
constexpr const char* kPageType = "text/html; charset=utf-8";
// The frame around a reply's plaintext: length prefix, nonce and tag.
constexpr size_t kFrameOverhead = 4 + SessionCrypto::kSealOverhead;

void log(const std::string& text) { logDebug(kComponent, text); }

// Names for the reply log line; the trailing return covers a value outside the three enumerators.
const char* kindName(ReplyPlan::Kind kind) {
    switch (kind) {
        case ReplyPlan::Kind::Full: return "Full";
        case ReplyPlan::Kind::Incremental: return "Incremental";
        case ReplyPlan::Kind::NoChange: return "NoChange";
    }
    return "?";
}

}  // namespace

// Only references are held, so the store, registry, interpreter and client must outlive the
// listener.
PeerListener::PeerListener(uint16_t port, murkdb::MurkDB& stateStore, DeltaRegistry& deltaRegistry,
                           HttpInterpreter& interpreter, LocalHttpClient& httpClient)
    : port(port),
      stateStore(stateStore),
      deltaRegistry(deltaRegistry),
      interpreter(interpreter),
      httpClient(httpClient) {}

PeerListener::~PeerListener() = default;

int PeerListener::start() {
    // Non-blocking: a connection the poll saw may be gone by the accept,
    // which must then not wait for the next one.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // On every failure before the move, fd closes the socket on return and listenFd is left as it
    // was.
    if (!fd) {
        log("Failed to create TCP socket");
        return -1;
    }
    // SO_REUSEADDR lets a restarted listener bind the port while old connections linger in
    // TIME_WAIT; its result is not checked.
    const int reuse = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        log(fmt::format("Failed to bind on port {}: {}", port, std::strerror(errno)));
        return -1;
    }
    if (::listen(fd.get(), 16) < 0) {
        log("Failed to listen");
        return -1;
    }
    // Only a fully set-up socket is kept, and its descriptor is what the caller adds to its poll
    // set.
    listenFd = std::move(fd);
    log(fmt::format("Listening on TCP port {}", port));
    return listenFd.get();
}

// Accepts one waiting connection and queues it with a fresh deadline that covers both handshake
// and request; null when nothing was waiting, accept failed or the crypto state could not be
// built.
PeerListener::PeerConnection* PeerListener::acceptOne() {
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    UniqueFd fd = acceptWaiting(listenFd.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (!fd) {
        // EAGAIN only means the connection the poll saw is already gone, which needs no log line.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            log(fmt::format("accept() failed: {}", std::strerror(errno)));
        return nullptr;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    log(fmt::format("Accepted connection from {}", text));

    // If SessionCrypto fails to construct, the just-accepted socket is dropped, closed by fd on
    // return.
    std::unique_ptr<SessionCrypto> crypto;
    try {
        crypto = std::make_unique<SessionCrypto>();
    } catch (const std::exception& e) {
        log(fmt::format("Encryption handshake failed, closing connection ({})", e.what()));
        return nullptr;
    }
    // Dropping the front before pushing keeps the list at most kMaxPendingPeers long: with 64
    // waiting, the oldest is closed and the new one becomes the 64th.
    if (pending.size() >= kMaxPendingPeers) {
        log(fmt::format("Too many pending peer connections, dropping the oldest from {}",
                        pending.front().address));
        pending.pop_front();
    }
    pending.push_back(PeerConnection{std::move(fd), text, deadlineAfter(kPeerExchangeTimeout),
                                     std::move(crypto), {}, false, {}});
    // A std::list element keeps its address while other elements are erased, so this pointer stays
    // usable until this connection itself is erased.
    return &pending.back();
}

void PeerListener::acceptAndHandle() {
    // The wait for a first peer has its own exchange bound; on timeout nothing is accepted.
    if (waitReadable(listenFd.get(), deadlineAfter(kPeerExchangeTimeout)) != IoStatus::Ok) {
        log("No peer connected in time");
        return;
    }
    PeerConnection* connection = acceptOne();
    if (!connection) return;
    // acceptOne appended the connection last, so this iterator names it; the other pending
    // connections are not served while this one runs.
    auto done = std::prev(pending.end());
    for (;;) {
        const int fd = connection->fd.get();
        // Waits for input until a reply exists and for room to write after that, matching the
        // branch advance takes next.
        const IoStatus ready = connection->reply.empty() ? waitReadable(fd, connection->deadline)
                                                         : waitWritable(fd, connection->deadline);
        // The clock check also catches a peer that keeps the socket ready with a trickle of bytes.
        if (ready != IoStatus::Ok || Clock::now() >= connection->deadline) {
            expire(*connection);
            break;
        }
        if (advance(*connection)) break;
    }
    // Erased on every exit from the loop, whether served, failed or expired.
    pending.erase(done);
}

void PeerListener::watch(std::vector<pollfd>& fds) const {
    fds.push_back({listenFd.get(), POLLIN, 0});
    for (const PeerConnection& connection : pending) {
        // POLLIN until the reply is sealed, POLLOUT after, so the entry matches what advance will
        // do.
        const short events = connection.reply.empty() ? POLLIN : POLLOUT;
        fds.push_back({connection.fd.get(), events, 0});
    }
}

void PeerListener::onPolled(std::span<const pollfd> fds) {
    // The entries follow the order watch() gave them: the listener, then
    // the pending connections as they were before this pass.
    auto connection = pending.begin();
    // Entry i belongs to the connection the iterator holds: erasing moves it to the successor,
    // which is entry i+1's connection. The loop stops at whichever runs out first.
    for (size_t i = 1; i < fds.size() && connection != pending.end(); ++i) {
        bool done = fds[i].revents != 0 && advance(*connection);
        // Checked whatever arrived, so a peer that trickles bytes expires too.
        if (!done && Clock::now() >= connection->deadline) {
            expire(*connection);
            done = true;
        }
        connection = done ? pending.erase(connection) : std::next(connection);
    }
    // Accepting after the loop keeps the new connection out of this pass, whose entries do not
    // include it.
    if (!fds.empty() && (fds[0].revents & POLLIN)) acceptOne();
}

bool PeerListener::advance(PeerConnection& connection) {
    // Once a reply is sealed, only writing is left; no further bytes are read from this peer.
    if (!connection.reply.empty()) return sendReply(connection);
    uint8_t piece[64 * 1024];
    for (;;) {
        // Never read past what the current step needs: the request frame
        // follows only after our handshake reply.
        const size_t want = connection.handshakeDone
                                ? connection.frame.wanted()
                                : SessionCrypto::kHandshakeSize - connection.handshake.size();
        // MSG_DONTWAIT makes this read return at once when nothing has arrived.
        const ssize_t n = ::recv(connection.fd.get(), piece, want, MSG_DONTWAIT);
        // Nothing more for now: the connection stays pending until its next readiness.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        // Zero means the peer closed; any other error ends the connection too.
        if (n <= 0) {
            logRequestNotRead(connection);
            return true;
        }
        try {
            if (onBytes(connection, ByteView(piece, static_cast<size_t>(n)))) return true;
        } catch (const std::exception& e) {
            // Whatever a peer sends, it costs it its connection, never the daemon.
            log(fmt::format("Closing connection after error: {}", e.what()));
            return true;
        }
        // The reply waits for the socket to drain; nothing more is read.
        if (!connection.reply.empty()) return false;
    }
}

// True once the connection is done. connectionDeadline is set so that the public frame wrappers
// act under this connection's bound.
bool PeerListener::onBytes(PeerConnection& connection, ByteView bytes) {
    connectionDeadline = connection.deadline;
    if (!connection.handshakeDone) {
        PutBytes(&connection.handshake, bytes);
        // advance never asks for more than the missing part, so the buffer reaches the handshake
        // size exactly and no request byte is mixed in.
        if (connection.handshake.size() < SessionCrypto::kHandshakeSize) return false;
        if (!answerHandshake(connection.fd.get(), *connection.crypto, connection.handshake,
                             connection.deadline, kComponent)) {
            log("Encryption handshake failed, closing connection");
            return true;
        }
        // False keeps the connection pending for its request frame, under the same deadline.
        connection.handshakeDone = true;
        return false;
    }
    connection.frame.feed(bytes);
    if (connection.frame.state() == FrameAssembler::State::NeedMore) return false;
    Bytes plaintext;
    // A length out of range and a payload that does not open end the connection alike, with no
    // reply.
    if (connection.frame.state() == FrameAssembler::State::Invalid ||
        !connection.crypto->decrypt(connection.frame.sealed(), &plaintext)) {
        log("Failed to read encrypted delta frame");
        return true;
    }
    // An exception from decoding or serving reaches advance, which closes this connection alone.
    return serveRequest(connection, plaintext);
}

void PeerListener::expire(PeerConnection& connection) {
    if (!connection.reply.empty()) {
        log(fmt::format("Reply to {} not taken in time, closing connection", connection.address));
        return;
    }
    logRequestNotRead(connection);
}

// The peer closed, failed or ran out of time before its request was in.
void PeerListener::logRequestNotRead(const PeerConnection& connection) {
    // The line logged shows whether the peer stalled before or after the handshake.
    if (connection.handshakeDone) {
        log("Failed to read encrypted delta frame");
        return;
    }
    log("Failed to read HandshakeInit");
    log("Encryption handshake failed, closing connection");
}

bool PeerListener::serveRequest(PeerConnection& connection, const Bytes& plaintext) {
    log(fmt::format("Received {} bytes (decrypted)", plaintext.size()));
    const Delta delta = Delta::deserialize(plaintext);
    log(fmt::format("Received delta {} ({} bytes)", delta.getIdString(), plaintext.size()));

    // Post-increment: the first request gets 200, the next 201; the id goes into the stored state,
    // the reply frame and the log lines.
    const uint32_t stateId = nextStateId++;
    // State and delta are recorded before the origin fetch, so they exist even when the fetch
    // fails and a 502 reply follows.
    storeState(stateId, delta.protocol, delta.url, delta.uri);
    deltaRegistry.store(delta);
    log(fmt::format("Rehydrated request:\n{}", interpreter.rehydrateRequest(delta)));

    const Bytes reply = answer(delta, stateId, connection.address);
    // The reply gets a bound of its own: the origin fetch before it has its own.
    connection.deadline = deadlineAfter(kPeerExchangeTimeout);
    connectionDeadline = connection.deadline;
    // A reply that cannot be sealed ends the connection with nothing sent.
    if (!sealFrame(*connection.crypto, reply, &connection.reply, kComponent)) return true;
    // What the socket does not take now goes out as it drains, so a peer that
    // does not read holds its own connection, never the daemon; and the
    // replies held for such peers stay bounded in all.
    if (sendReply(connection)) return true;
    // The total includes this reply: two 20 MiB replies stuck on slow readers exceed the 32 MiB
    // bound, so the second connection is closed.
    if (waitingReplyBytes() > kMaxWaitingReplyBytes) {
        log(fmt::format("Too many reply bytes waiting, closing connection from {}",
                        connection.address));
        return true;
    }
    return false;
}

bool PeerListener::sendReply(PeerConnection& connection) {
    // replySent persists across calls, so each POLLOUT resumes where the last send stopped.
    while (connection.replySent < connection.reply.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n =
            ::send(connection.fd.get(), connection.reply.data() + connection.replySent,
                   connection.reply.size() - connection.replySent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            connection.replySent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        return true;  // the peer is gone; the reply is not examined further
    }
    return true;
}

size_t PeerListener::waitingReplyBytes() const {
    // Whole frames: a reply's memory goes only when its connection does.
    size_t total = 0;
    // Sums each connection's whole reply, including the part already sent.
    for (const PeerConnection& connection : pending) total += connection.reply.size();
    return total;
}

// Builds the reply plaintext and records it with the planner under peer address and host plus URI,
// so later plans for that peer and key start from what was sent.
Bytes PeerListener::answer(const Delta& delta, uint32_t stateId, const std::string& peerAddress) {
    log(fmt::format("Fetching {}://{}{}...", delta.protocol, delta.url, delta.uri));
    const std::optional<std::string> body = httpClient.get(delta.url, kOriginPort, delta.uri);
    // Host immediately followed by URI, the same form as the requester's cache key.
    const std::string key = delta.url + delta.uri;
    const uint64_t claimed = delta.cachedVersion;

    // A full reply is recorded as version 1, the version the requester's cache gives a full body.
    auto sendFull = [&](uint16_t status, const char* contentType, const std::string& text,
                        uint64_t bodyId) {
        Bytes frame = makeFullFrame(ResponseDelta(stateId, status, contentType, text));
        planner.recordReply(peerAddress, key, ReplyPlan::Kind::Full, 1, bodyId);
        log(fmt::format("Reply for StateID={}: Full, {} bytes on the wire", stateId,
                        frame.size() + kFrameOverhead));
        return frame;
    };
    // A failed fetch answers 502 with no known body, so nothing about the page is indexed or
    // recorded.
    if (!body) return sendFull(502, "text/plain", "Upstream fetch failed", ReplyPlanner::kUnknownBody);

    // The tracker turns the indexed body into the key's current version, which incremental and
    // no-change frames carry.
    const uint64_t version = tracker.update(key, PayloadIndexer::index(*body));
    log(fmt::format("Upstream returned 200 ({} bytes), version={}", body->size(), version));
    const uint64_t bodyId = planner.recordBody(key, *body);

    ReplyPlan plan = planner.plan(peerAddress, key, claimed, bodyId);
    Bytes frame;
    if (plan.kind == ReplyPlan::Kind::Incremental) {
        const size_t entries = plan.changes.size();
        frame = makeIncrementalFrame(
            IncrementalDelta(stateId, claimed, version, 200, kPageType, std::move(plan.changes)));
        // Changes that cost as much as the whole body are not worth sending.
        const size_t fullFrameSize =
            1 + ResponseDelta::kFixedSize + std::strlen(kPageType) + body->size();
        // For a 1000-byte body the full frame is 1 + kFixedSize + 24 + 1000 bytes (24 for
        // kPageType); an incremental frame at least that large is dropped and the full body goes
        // out instead.
        if (frame.size() >= fullFrameSize) plan.kind = ReplyPlan::Kind::Full;
        else if (version == claimed) log(fmt::format("Sending incremental delta ({} entries changed)", entries));
        else log(fmt::format("Sending incremental delta (base={} -> new={}, {} entries)", claimed, version, entries));
    }
    if (plan.kind == ReplyPlan::Kind::NoChange) {
        frame = makeNoChangeFrame({stateId, version});
        if (version == claimed)
            log(fmt::format("Sending NoChange for StateID={} (version={})", stateId, version));
    }
    // Reached by a planned Full and by an incremental not worth sending; sendFull records the
    // reply itself, so the shared record below is skipped.
    if (plan.kind == ReplyPlan::Kind::Full) {
        log(fmt::format("Sending full response for StateID={} ({} bytes)", stateId, body->size()));
        return sendFull(200, kPageType, *body, bodyId);
    }
    // Incremental and NoChange replies are recorded with the tracker's version.
    planner.recordReply(peerAddress, key, plan.kind, version, bodyId);
    log(fmt::format("Reply for StateID={}: {}, {} bytes on the wire", stateId, kindName(plan.kind),
                    frame.size() + kFrameOverhead));
    return frame;
}

void PeerListener::storeState(uint32_t stateId, const std::string& protocol,
                              const std::string& url, const std::string& uri) {
    stateStore.insert(encodeSessionState(stateId, protocol, url, uri));
    // fmt reads {{ and }} as literal braces, so the line prints the state in braces.
    log(fmt::format("Stored state {{StateID: {}, {{Proto: {}, URL: {}, URI: {}}}}}", stateId,
                    protocol, url, uri));
}

void PeerListener::dispose() {
    // Repeated calls do nothing once disposed.
    if (disposed) return;
    listenFd.reset();
    // Peers still waiting would otherwise hold their sockets and session
    // keys until destruction, and a later onPolled could still serve them.
    pending.clear();
    Disposable::dispose();
}

// These wrappers use connectionDeadline, the deadline of the connection last acted on by onBytes
// or serveRequest.
bool PeerListener::performHandshakeResponder(int fd, SessionCrypto& crypto) {
    return handshakeAsResponder(fd, crypto, connectionDeadline, kComponent);
}

bool PeerListener::writeEncryptedFrame(int fd, SessionCrypto& crypto, const Bytes& plaintext) {
    return writeSealedFrame(fd, crypto, plaintext, connectionDeadline, kComponent);
}

bool PeerListener::readEncryptedFrame(int fd, SessionCrypto& crypto, Bytes& plaintext) {
    return readSealedFrame(fd, crypto, &plaintext, connectionDeadline);
}

}  // namespace kvon
