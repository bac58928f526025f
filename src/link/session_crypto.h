// The cryptography of one peer connection.
//
// Each connection gets a fresh object with an ephemeral X25519 key pair. Once
// the two sides have swapped public keys in their handshake messages, both
// derive the same AES-256-GCM key (X25519, then HKDF-SHA256); from then on the
// object seals outgoing payloads and opens incoming ones. The two directions
// share that one key and are told apart by the sender's direction, which is
// part of every nonce and every additional-data block, so a payload reflected
// back to its sender does not open.
//
// Handshake message (38 bytes, sent in clear):
//   "VESK" | version 00 01 | sender's raw public key (32)
// Sealed payload (plaintext n bytes, n + 28 in all):
//   nonce (12) = direction (u32 BE) | counter (u64 BE), counter from 1
//   ciphertext (n) | GCM tag (16)
// Additional data (10 bytes, never sent): "VESK" | 00 01 | direction (u32 BE)
//
// There are no long-term keys and no peer authentication beyond the key
// exchange itself. An object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/coding.h"

namespace kvon {

class SessionCrypto {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kHandshakeSize = 38;
    static constexpr size_t kNonceSize = 12;
    static constexpr size_t kAadSize = 10;
    static constexpr size_t kTagSize = 16;
    static constexpr size_t kSealOverhead = kNonceSize + kTagSize;

    using Key = std::array<uint8_t, kKeySize>;
    using Nonce = std::array<uint8_t, kNonceSize>;

    // Generates the ephemeral key pair. Throws std::runtime_error when OpenSSL
    // cannot.
    SessionCrypto();
    // Takes a given private key instead of a fresh one, so that known-answer
    // vectors can be reproduced. The link itself always uses fresh keys.
    explicit SessionCrypto(const Key& fixedPrivateKey);
    // Wipes the private key and the session key.
    ~SessionCrypto();

    // Copies would spread the secrets; each connection has exactly one object.
    SessionCrypto(const SessionCrypto&) = delete;
    SessionCrypto& operator=(const SessionCrypto&) = delete;

    // This side's 38-byte handshake message.
    Bytes buildHandshakeMessage() const;
    // Checks a received handshake message and copies its public key into
    // *peerKey. Bytes after the 38th are ignored.
    static bool parseHandshakeMessage(ByteView data, Key* peerKey);

    // Agrees on the session key with the peer's public key; initiator is true
    // on the side that sent the first handshake message. On failure the object
    // stays as it was.
    bool deriveSessionKey(const Key& peerKey, bool initiator);

    // Seals plaintext into *out (nonce, ciphertext, tag). Every call consumes
    // a counter value, even a failing one, so that no nonce is used twice.
    bool encrypt(ByteView plaintext, Bytes* out);
    // Opens one sealed payload of the peer into *out. *out is left empty when
    // the payload does not open, so no unauthenticated byte ever reaches it.
    bool decrypt(ByteView sealed, Bytes* out);

    Nonce buildNonce(uint32_t direction, uint64_t counter) const;
    Bytes buildAAD(uint32_t direction) const;

    bool isEstablished() const { return established; }

private:
    Key privateKey{};
    Key publicKey{};
    Key sessionKey{};
    uint32_t direction = 0;  // 0 initiator, 1 responder
    uint64_t sendCounter = 0;
    bool established = false;
};

}  // namespace kvon
