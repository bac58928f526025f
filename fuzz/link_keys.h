// Fixed X25519 private keys for the link targets: those of RFC 7748,
// section 6.1, so that the link tests' known sealed payloads open here too
// and can serve as seeds.
#pragma once

#include "link/session_crypto.h"

namespace kvon::fuzz {

inline constexpr SessionCrypto::Key kAlicePrivate = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
inline constexpr SessionCrypto::Key kBobPrivate = {
    0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f, 0x8b, 0x83, 0x80, 0x0e, 0xe6,
    0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18, 0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};

// Alice as the initiator and Bob as the responder, with the session key
// derived on both sides as after a handshake. Returns false when OpenSSL
// cannot.
inline bool establish(SessionCrypto& initiator, SessionCrypto& responder) {
    SessionCrypto::Key initiatorKey, responderKey;
    return SessionCrypto::parseHandshakeMessage(initiator.buildHandshakeMessage(), &initiatorKey) &&
           SessionCrypto::parseHandshakeMessage(responder.buildHandshakeMessage(), &responderKey) &&
           initiator.deriveSessionKey(responderKey, /*initiator=*/true) &&
           responder.deriveSessionKey(initiatorKey, /*initiator=*/false);
}

}  // namespace kvon::fuzz
