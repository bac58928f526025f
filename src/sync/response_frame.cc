/*
 * Wraps each kind of reply in a frame whose first byte is its ResponseType and whose remaining
 * bytes are that reply's byte form. It also reads the body of a NoChange frame.
 */
#include "sync/response_frame.h"

namespace kvon {

namespace {

Bytes frameOf(ResponseType type, const Bytes& body) {
    Bytes frame;
    frame.reserve(1 + body.size());
    PutFixed8(&frame, static_cast<uint8_t>(type));
    PutBytes(&frame, ByteView(body));
    return frame;
}

}  // namespace

Bytes makeFullFrame(const ResponseDelta& response) {
    return frameOf(ResponseType::Full, response.serialize());
}

Bytes makeIncrementalFrame(const IncrementalDelta& delta) {
    return frameOf(ResponseType::Incremental, delta.serialize());
}

Bytes makeNoChangeFrame(const NoChangeNotice& notice) {
    Bytes frame;
    // A NoChange frame is always 17 bytes: the type byte and two u64 fields.
    frame.reserve(1 + NoChangeNotice::kSize);
    PutFixed8(&frame, static_cast<uint8_t>(ResponseType::NoChange));
    PutFixed64(&frame, notice.stateId);
    PutFixed64(&frame, notice.version);
    return frame;
}

std::optional<NoChangeNotice> readNoChangeBody(ByteView body) {
    ByteReader in(body);
    NoChangeNotice notice;
    // If the first read fails, the second is skipped. Either failure yields no notice.
    if (!in.ReadFixed64(&notice.stateId) || !in.ReadFixed64(&notice.version)) return std::nullopt;
    return notice;
}

}  // namespace kvon
