/*
 * Carries the requesting node's side of the peer link over blocking TCP sockets. connectTo takes
 * an IPv4 address, connects, runs the initiator handshake and keeps the socket, its deadline and
 * its session keyed by descriptor, so sendDelta and receiveResponse need a successful connectTo on
 * the same fd. The connect, handshake and request write share one deadline fixed when connectTo
 * starts, while the wait for the reply gets a fresh one. receiveResponse opens one frame, and
 * decodeResponse takes its first byte as the reply type; closePeer and dispose drop the
 * per-descriptor state.
 */
#include "link/remote_transport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "link/frame_io.h"
#include "link/handshake.h"
#include "sync/response_frame.h"

namespace kvon {

namespace {

const std::string kComponent = "RemoteTransport";

void log(const std::string& text) { logDebug(kComponent, text); }

}  // namespace

RemoteTransport::RemoteTransport(const DnsResolver& resolver) : resolver(resolver) {}

RemoteTransport::~RemoteTransport() = default;

// Logs around the resolver's lookup and returns its answer unchanged, empty on failure.
std::optional<std::string> RemoteTransport::resolve(const std::string& host) {
    log(fmt::format("Resolving \"{}\"...", host));
    std::optional<std::string> address = resolver.resolve(host);
    if (address) log(fmt::format("Resolved \"{}\" -> {}", host, *address));
    else log(fmt::format("Failed to resolve \"{}\"", host));
    return address;
}

int RemoteTransport::connectTo(const std::string& ip, uint16_t port) {
    log(fmt::format("Connecting to {}:{}...", ip, port));
    // Fixed before the socket exists, so connecting and the handshake after it share one bound.
    const Deadline deadline = deadlineAfter(kPeerExchangeTimeout);
    // The socket stays blocking; each step is bounded by the deadline passed to it instead.
    UniqueFd socketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd) {
        log("Failed to create TCP socket");
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton accepts only dotted IPv4 text, so a host name here fails as invalid.
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        log(fmt::format("Invalid IP address: {}", ip));
        return -1;
    }
    const IoStatus connected = connectWithin(
        socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address), deadline);
    if (connected != IoStatus::Ok) {
        // errno gives the reason only for a failure other than the timeout.
        const char* reason = connected == IoStatus::TimedOut ? "timed out" : std::strerror(errno);
        log(fmt::format("Failed to connect to {}:{}: {}", ip, port, reason));
        return -1;
    }
    // The fd and its deadline are registered before the handshake, so exchangeDeadline finds this
    // bound and closePeer can close the socket on failure.
    const int fd = socketFd.get();
    openFds.push_back(std::move(socketFd));
    deadlines[fd] = deadline;
    log(fmt::format("Connected to {}:{} (fd={})", ip, port, fd));

    std::unique_ptr<SessionCrypto> crypto;
    try {
        crypto = std::make_unique<SessionCrypto>();
    } catch (const std::exception& e) {
        log(fmt::format("Encryption handshake failed: {}", e.what()));
        closePeer(fd);
        return -1;
    }
    if (!performHandshakeInitiator(fd, *crypto)) {
        log("Encryption handshake failed");
        closePeer(fd);
        return -1;
    }
    // A session exists only after a successful handshake, so sendDelta and receiveResponse refuse
    // an fd without one.
    sessions[fd] = std::move(crypto);
    return fd;
}

// A descriptor connectTo did not register gets a fresh bound.
Deadline RemoteTransport::exchangeDeadline(int fd) const {
    auto it = deadlines.find(fd);
    return it != deadlines.end() ? it->second : deadlineAfter(kPeerExchangeTimeout);
}

bool RemoteTransport::sendDelta(int fd, const Delta& delta) {
    auto session = sessions.find(fd);
    if (session == sessions.end()) {
        log("No crypto session for fd");
        return false;
    }
    const Bytes plaintext = delta.serialize();
    log(fmt::format("Sending delta {} ({} bytes, encrypted)", delta.getIdString(), plaintext.size()));
    const bool sent = writeEncryptedFrame(fd, *session->second, plaintext);
    log(sent ? "Delta sent successfully (encrypted)" : "Failed to send encrypted delta");
    return sent;
}

bool RemoteTransport::receiveResponse(int fd, RemoteResponse& response) {
    auto session = sessions.find(fd);
    if (session == sessions.end()) {
        log("No crypto session for fd");
        return false;
    }
    log(fmt::format("Waiting for encrypted response on fd={}...", fd));
    Bytes plaintext;
    if (!readEncryptedFrame(fd, *session->second, plaintext)) {
        log("Failed to read/decrypt response frame");
        return false;
    }
    // Checked before decodeResponse reads the first byte, which an empty plaintext lacks.
    if (plaintext.empty()) {
        log("Empty decrypted response");
        return false;
    }
    // Counts the opened plaintext, without the length prefix, nonce and tag around it.
    response.wireBytes = plaintext.size();
    try {
        return decodeResponse(plaintext, response);
    } catch (const std::exception& e) {
        // A reply that does not decode is the peer's fault, never ours to die of.
        log(fmt::format("Malformed response frame: {}", e.what()));
        return false;
    }
}

bool RemoteTransport::decodeResponse(const Bytes& plaintext, RemoteResponse& response) {
    const uint8_t type = plaintext[0];
    // The body is the plaintext after the type byte, copied into its own buffer for the
    // deserializers.
    const Bytes body(plaintext.begin() + 1, plaintext.end());
    switch (static_cast<ResponseType>(type)) {
        case ResponseType::Full:
            response.full = ResponseDelta::deserialize(body);
            // type is set only after the body deserialized, so a throw leaves it as it was.
            response.type = type;
            log(fmt::format("Received full response for StateID={} ({} bytes)",
                            response.full.stateId, response.full.body.size()));
            return true;
        case ResponseType::Incremental:
            response.incremental = IncrementalDelta::deserialize(body);
            response.type = type;
            log(fmt::format("Received incremental delta (base={} -> new={}, {} entries)",
                            response.incremental.baseVersion, response.incremental.newVersion,
                            response.incremental.entries.size()));
            return true;
        case ResponseType::NoChange:
            response.type = type;
            if (auto notice = readNoChangeBody(body)) {
                response.noChangeStateId = notice->stateId;
                response.noChangeVersion = notice->version;
            }
            log(fmt::format("Received NoChange for StateID={} (version={})",
                            response.noChangeStateId, response.noChangeVersion));
            return true;
    }
    // A type byte outside the three known values is rejected and logged in hex.
    log(fmt::format("Unknown response frame type: 0x{:02X}", type));
    return false;
}

// Erasing from openFds destroys its UniqueFd, which closes the socket; the session is erased
// before that.
void RemoteTransport::closePeer(int fd) {
    sessions.erase(fd);
    deadlines.erase(fd);
    std::erase_if(openFds, [fd](const UniqueFd& open) { return open.get() == fd; });
}

void RemoteTransport::dispose() {
    // Repeated calls do nothing once disposed.
    if (disposed) return;
    // Sessions go first so that their keys are wiped before the descriptors close.
    sessions.clear();
    openFds.clear();
    sessions.clear();
    deadlines.clear();
    Disposable::dispose();
}

// The handshake runs under the deadline connectTo registered for this fd.
bool RemoteTransport::performHandshakeInitiator(int fd, SessionCrypto& crypto) {
    return handshakeAsInitiator(fd, crypto, exchangeDeadline(fd), kComponent);
}

bool RemoteTransport::writeEncryptedFrame(int fd, SessionCrypto& crypto, const Bytes& plaintext) {
    return writeSealedFrame(fd, crypto, plaintext, exchangeDeadline(fd), kComponent);
}

bool RemoteTransport::readEncryptedFrame(int fd, SessionCrypto& crypto, Bytes& plaintext) {
    // The reply gets its own bound, counted from when the wait for it begins.
    return readSealedFrame(fd, crypto, &plaintext, deadlineAfter(kPeerExchangeTimeout));
}

}  // namespace kvon
