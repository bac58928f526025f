/*
 * Runs the two sides of the peer-link key exchange over a connected socket, logging each step
 * under the caller's component. The initiator writes its own handshake message, reads one message
 * of the same fixed size back, parses the peer's key from it and derives the session key. The
 * responder reads the initiator's message, then answerHandshake parses it, replies and derives.
 * Every read and write shares the one deadline the caller passed, and any failure returns false
 * after a log line.
 */
#include "link/handshake.h"

#include <array>

#include "core/log.h"

namespace kvon {

namespace {

using Message = std::array<uint8_t, SessionCrypto::kHandshakeSize>;

// The message comes from crypto's own state, so both sides send the same layout: the initiator
// first, the responder second.
bool sendMessage(int fd, const SessionCrypto& crypto, Deadline deadline) {
    const Bytes message = crypto.buildHandshakeMessage();
    return writeAll(fd, message, deadline) == IoStatus::Ok;
}

// readExact fills the whole fixed-size array or fails, so a short read never reaches parsing.
bool receiveMessage(int fd, Message* message, Deadline deadline) {
    return readExact(fd, *message, deadline) == IoStatus::Ok;
}

}  // namespace

bool handshakeAsInitiator(int fd, SessionCrypto& crypto, Deadline deadline,
                          const std::string& component) {
    if (!sendMessage(fd, crypto, deadline)) {
        logDebug(component, "Failed to send HandshakeInit");
        return false;
    }
    logDebug(component, "Sent HandshakeInit");

    Message reply{};
    if (!receiveMessage(fd, &reply, deadline)) {
        logDebug(component, "Failed to read HandshakeReply");
        return false;
    }
    SessionCrypto::Key peerKey{};
    if (!SessionCrypto::parseHandshakeMessage(reply, &peerKey)) {
        logDebug(component, "Invalid HandshakeReply");
        return false;
    }
    if (!crypto.deriveSessionKey(peerKey, /*initiator=*/true)) {
        logDebug(component, "Failed to derive session key");
        return false;
    }
    logDebug(component, "Encryption handshake complete (initiator)");
    return true;
}

bool handshakeAsResponder(int fd, SessionCrypto& crypto, Deadline deadline,
                          const std::string& component) {
    Message init{};
    if (!receiveMessage(fd, &init, deadline)) {
        logDebug(component, "Failed to read HandshakeInit");
        return false;
    }
    return answerHandshake(fd, crypto, init, deadline, component);
}

bool answerHandshake(int fd, SessionCrypto& crypto, ByteView init, Deadline deadline,
                     const std::string& component) {
    SessionCrypto::Key peerKey{};
    // Parsed before anything is sent, so a malformed init gets no reply at all.
    if (!SessionCrypto::parseHandshakeMessage(init, &peerKey)) {
        logDebug(component, "Invalid HandshakeInit");
        return false;
    }
    if (!sendMessage(fd, crypto, deadline)) {
        logDebug(component, "Failed to send HandshakeReply");
        return false;
    }
    // The reply is already out: a peer whose key is refused here learns it
    // only from the silence that follows.
    if (!crypto.deriveSessionKey(peerKey, /*initiator=*/false)) {
        logDebug(component, "Failed to derive session key");
        return false;
    }
    logDebug(component, "Encryption handshake complete (responder)");
    return true;
}

}  // namespace kvon
