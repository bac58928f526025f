/*
 * Encodes and decodes the full response: a StateID, an HTTP status, a content type and a body.
 * serialize writes them in that order, with each string behind a checked 32-bit length.
 * deserialize reads the same order and throws at the first length or string the input cannot
 * supply.
 */
#include "sync/response_delta.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "sync/length_field.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "ResponseDelta";
// stateId, status and the two length fields.

[[noreturn]] void fail(const char* fault) {
    throw std::runtime_error(fmt::format("ResponseDelta::deserialize: {}", fault));
}

}  // namespace

ResponseDelta::ResponseDelta(uint64_t stateId, uint16_t status, std::string contentType,
                             std::string body)
    : stateId(stateId), status(status), contentType(std::move(contentType)), body(std::move(body)) {
    logDebug(kComponent, fmt::format("Created response for StateID={} (status={}, body={} bytes)",
                                     this->stateId, this->status, this->body.size()));
}

Bytes ResponseDelta::serialize() const {
    Bytes out;
    // Reserves the exact output size: the 18 fixed bytes plus both strings.
    out.reserve(kFixedSize + contentType.size() + body.size());
    PutFixed64(&out, stateId);
    PutFixed16(&out, status);
    PutCheckedString32(&out, contentType, "ResponseDelta::serialize");
    PutCheckedString32(&out, body, "ResponseDelta::serialize");
    logDebug(kComponent, fmt::format("Serialized response delta: wire={} bytes, payload={} bytes, "
                                     "overhead={} bytes",
                                     out.size(), body.size(), out.size() - body.size()));
    return out;
}

ResponseDelta ResponseDelta::deserialize(const Bytes& bytes) {
    if (bytes.size() < kFixedSize) fail("insufficient data");
    ByteReader in(bytes);
    uint64_t stateId = 0;
    uint16_t status = 0;
    uint32_t contentTypeLength = 0;
    // The 18-byte check guarantees these three reads.
    in.ReadFixed64(&stateId);
    in.ReadFixed16(&status);
    in.ReadFixed32(&contentTypeLength);

    std::string contentType;
    if (!in.ReadString(contentTypeLength, &contentType)) fail("contentType overflow");
    uint32_t bodyLength = 0;
    // For example, an 18-byte input whose contentType length is 1 leaves 3 bytes here and fails
    // with "missing bodyLen".
    if (!in.ReadFixed32(&bodyLength)) fail("missing bodyLen");
    std::string body;
    if (!in.ReadString(bodyLength, &body)) fail("body overflow");

    logDebug(kComponent,
             fmt::format("Deserialized response delta StateID={} status={} body={} bytes", stateId,
                         status, body.size()));
    return ResponseDelta(stateId, status, std::move(contentType), std::move(body));
}

bool ResponseDelta::operator==(const ResponseDelta& other) const {
    return stateId == other.stateId && status == other.status && contentType == other.contentType &&
           body == other.body;
}

}  // namespace kvon
