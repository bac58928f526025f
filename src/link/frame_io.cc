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

}  // namespace

bool sealFrame(SessionCrypto& crypto, ByteView plaintext, Bytes* frame,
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
    frame->clear();
    frame->reserve(kPrefixSize + sealed.size());
    PutFixed32(frame, static_cast<uint32_t>(sealed.size()));
    PutBytes(frame, sealed);
    return true;
}

bool writeSealedFrame(int fd, SessionCrypto& crypto, ByteView plaintext, Deadline deadline,
                      const std::string& component) {
    Bytes frame;
    return sealFrame(crypto, plaintext, &frame, component) &&
           writeAll(fd, frame, deadline) == IoStatus::Ok;
}

size_t FrameAssembler::feed(ByteView bytes) {
    size_t taken = 0;
    if (state_ == State::NeedMore && prefixHave_ < kPrefixSize) {
        const size_t n = std::min(bytes.size(), kPrefixSize - prefixHave_);
        std::copy_n(bytes.begin(), n, prefix_ + prefixHave_);
        prefixHave_ += n;
        taken = n;
        if (prefixHave_ < kPrefixSize) return taken;
        length_ = DecodeFixed32(prefix_);
        if (length_ == 0 || length_ > kMaxSealedFrame) {
            state_ = State::Invalid;
            return taken;
        }
    }
    if (state_ != State::NeedMore) return taken;
    const size_t n = std::min(bytes.size() - taken, length_ - sealed_.size());
    sealed_.insert(sealed_.end(), bytes.begin() + taken, bytes.begin() + taken + n);
    if (sealed_.size() == length_) state_ = State::Complete;
    return taken + n;
}

size_t FrameAssembler::wanted() const {
    if (state_ != State::NeedMore) return 0;
    if (prefixHave_ < kPrefixSize) return kPrefixSize - prefixHave_;
    return std::min(kReadPiece, length_ - sealed_.size());
}

bool readSealedFrame(int fd, SessionCrypto& crypto, Bytes* plaintext, Deadline deadline) {
    plaintext->clear();
    FrameAssembler frame;
    uint8_t piece[kReadPiece];
    while (frame.state() == FrameAssembler::State::NeedMore) {
        // A peer that keeps a few bytes always waiting must not outlast the
        // deadline either.
        if (Clock::now() >= deadline) return false;
        IoStatus status;
        const ptrdiff_t n = readSome(fd, std::span(piece, frame.wanted()), deadline, &status);
        if (n <= 0) return false;
        frame.feed(ByteView(piece, static_cast<size_t>(n)));
    }
    return frame.state() == FrameAssembler::State::Complete &&
           crypto.decrypt(frame.sealed(), plaintext);
}

}  // namespace kvon
