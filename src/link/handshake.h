// The key-exchange handshake that opens every peer connection.
//
// The initiator (the requesting node) sends its 38-byte handshake message;
// the responder (the serving node) answers with its own only after it has
// read and accepted the initiator's; both then derive the session key. The
// caller passes the component its log lines go under, and a deadline that
// bounds every read and write, so a silent or trickling peer cannot hold the
// caller past it.
#pragma once

#include <string>

#include "core/net_io.h"
#include "link/session_crypto.h"

namespace kvon {

// True when the session key is derived (crypto is then established).
bool handshakeAsInitiator(int fd, SessionCrypto& crypto, Deadline deadline,
                          const std::string& component);

// True when the session key is derived. A refused handshake message gets no
// reply at all.
bool handshakeAsResponder(int fd, SessionCrypto& crypto, Deadline deadline,
                          const std::string& component);

// The responder's side once the initiator's message has arrived in full
// (handshakeAsResponder reads it; a reader that cannot block gathers it
// itself): parse it, send the own message, derive the key.
bool answerHandshake(int fd, SessionCrypto& crypto, ByteView init, Deadline deadline,
                     const std::string& component);

}  // namespace kvon
