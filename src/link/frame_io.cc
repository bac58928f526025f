#include "link/frame_io.h"

#include <algorithm>
#include <limits>

#include "core/log.h"

namespace kvon {

namespace {

constexpr size_t kPrefixSize = 4;
// The sealed payload is read in pieces of at most this size, so that a length
// prefix alone never makes the reader allocate more than one piece ahead.
constexpr size_t kReadPiece = 64 * 1024;

// Reads exactly length bytes into *sealed, growing it as bytes arrive.
bool readPayload(int fd, uint32_t length, Bytes* sealed, Deadline deadline) {
    sealed->clear();
    while (sealed->size() < length) {
        // A peer that keeps a few bytes always waiting must not outlast the
        // deadline either.
        if (Clock::now() >= deadline) return false;
        const size_t have = sealed->size();
        sealed->resize(have + std::min(kReadPiece, length - have));
        IoStatus status;
        const ptrdiff_t n = readSome(fd, std::span(*sealed).subspan(have), deadline, &status);
        if (n <= 0) return false;
        sealed->resize(have + static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool writeSealedFrame(int fd, SessionCrypto& crypto, ByteView plaintext, Deadline deadline,
                      const std::string& component) {
    Bytes sealed;
    if (!crypto.encrypt(plaintext, &sealed)) {
        logDebug(component, "Encryption failed");
        return false;
    }
    // The prefix cannot say more than 4 GiB; such a frame is never sent.
    if (sealed.size() > std::numeric_limits<uint32_t>::max()) return false;
    // Prefix and payload leave in one buffer: a lone 4-byte segment followed
    // by the rest could wait on a delayed acknowledgement.
    Bytes frame;
    frame.reserve(kPrefixSize + sealed.size());
    PutFixed32(&frame, static_cast<uint32_t>(sealed.size()));
    PutBytes(&frame, sealed);
    return writeAll(fd, frame, deadline) == IoStatus::Ok;
}

bool readSealedFrame(int fd, SessionCrypto& crypto, Bytes* plaintext, Deadline deadline) {
    plaintext->clear();
    uint8_t prefix[kPrefixSize];
    if (readExact(fd, prefix, deadline) != IoStatus::Ok) return false;
    const uint32_t length = DecodeFixed32(prefix);
    if (length == 0 || length > kMaxSealedFrame) return false;

    Bytes sealed;
    if (!readPayload(fd, length, &sealed, deadline)) return false;
    return crypto.decrypt(sealed, plaintext);
}

}  // namespace kvon
