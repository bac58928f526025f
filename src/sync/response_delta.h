// The serving node's full answer to a request delta: the StateID it gave the
// request, the HTTP status and content type for the client, and the body.
//
// Byte form (little-endian): stateId u64, status u16, contentType as a u32
// length and its bytes, body as a u32 length and its bytes. The kind of a
// reply is carried by the response frame's type byte (response_frame.h).
#pragma once

#include <cstdint>
#include <string>

#include "core/coding.h"
#include "core/serializable.h"

namespace kvon {

class ResponseDelta : public Serializable {
  public:
    // The byte form without its two strings: stateId, status, two lengths.
    static constexpr size_t kFixedSize = 8 + 2 + 4 + 4;

    ResponseDelta(uint64_t stateId, uint16_t status, std::string contentType, std::string body);

    // Throws std::length_error when a string does not fit its 32-bit length.
    Bytes serialize() const override;
    // Throws std::runtime_error naming the first field that does not fit.
    // Bytes after the body are ignored.
    static ResponseDelta deserialize(const Bytes& bytes);
    Schema getSchema() const override { return {"ResponseDelta", 1}; }

    bool operator==(const ResponseDelta& other) const;

    uint64_t stateId;
    uint16_t status;
    std::string contentType;
    std::string body;
};

}  // namespace kvon
