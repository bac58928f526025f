// Encrypted frames of the peer link.
//
// After the handshake each side sends one frame:
//   L (u32 little-endian) | sealed payload of L bytes (nonce, ciphertext, tag)
// L is the plaintext length plus 28. A receiver takes 1 <= L <= 10 MiB.
//
// Both link endpoints use these functions and pass the component their log
// lines go under. Every read and write is bounded by the caller's deadline,
// which the caller fixes once per exchange, so a peer that trickles bytes
// cannot stretch it; writes to a gone peer fail without SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/coding.h"
#include "core/net_io.h"
#include "link/session_crypto.h"

namespace kvon {

// The largest sealed payload a receiver accepts.
inline constexpr uint32_t kMaxSealedFrame = 10 * 1024 * 1024;
// The largest plaintext whose frame a receiver accepts.
inline constexpr uint32_t kMaxFramePlaintext = kMaxSealedFrame - SessionCrypto::kSealOverhead;
// How long one whole exchange with a peer (handshake, request, reply) may take.
inline constexpr std::chrono::seconds kPeerExchangeTimeout{10};

// Seals plaintext and writes the whole frame. Logs "Encryption failed" under
// component when sealing fails; a frame not written in full is not logged.
// The writer does not enforce the receiver's bound.
bool writeSealedFrame(int fd, SessionCrypto& crypto, ByteView plaintext, Deadline deadline,
                      const std::string& component);

// Seals plaintext into one whole frame (prefix and sealed payload) in *frame,
// for a writer that sends it as the socket takes it. Logs "Encryption
// failed" under component when sealing fails.
bool sealFrame(SessionCrypto& crypto, ByteView plaintext, Bytes* frame,
               const std::string& component);

// Gathers one sealed frame from bytes as they arrive, for a reader that must
// not block: the prefix, checked against the receiver's bound before any
// payload byte is taken, then the payload, which grows only with the bytes
// that have arrived.
class FrameAssembler {
public:
    enum class State { NeedMore, Complete, Invalid };

    // Takes what it can use of bytes (never more than the frame) and
    // returns how many it took.
    size_t feed(ByteView bytes);
    State state() const { return state_; }
    // How many bytes to ask for next: never past the frame, at most 64 KiB.
    size_t wanted() const;
    // The sealed payload, once Complete.
    const Bytes& sealed() const { return sealed_; }

private:
    uint8_t prefix_[4] = {};
    size_t prefixHave_ = 0;
    uint32_t length_ = 0;
    Bytes sealed_;
    State state_ = State::NeedMore;
};

// Reads one whole frame and opens it into *plaintext. Logs nothing itself (a
// payload that does not open is logged by SessionCrypto): false when the
// length is out of range (nothing more is read then), the peer closes, the
// deadline passes or the payload does not open. Memory grows only with the
// bytes that have arrived.
bool readSealedFrame(int fd, SessionCrypto& crypto, Bytes* plaintext, Deadline deadline);

}  // namespace kvon
