// The response frame: the plaintext of every reply on the peer link. One
// type byte says which kind of answer follows, then that kind's byte form.
#pragma once

#include <cstdint>
#include <optional>

#include "core/coding.h"
#include "sync/incremental_delta.h"
#include "sync/response_delta.h"

namespace kvon {

enum class ResponseType : uint8_t {
    Full = 0x01,         // a ResponseDelta
    Incremental = 0x02,  // an IncrementalDelta
    NoChange = 0x03,     // the StateID and the version the cached body still matches
};

// The body of a NoChange frame: two little-endian u64 fields.
struct NoChangeNotice {
    uint64_t stateId = 0;
    uint64_t version = 0;

    static constexpr size_t kSize = 16;
    bool operator==(const NoChangeNotice& other) const = default;
};

Bytes makeFullFrame(const ResponseDelta& response);
Bytes makeIncrementalFrame(const IncrementalDelta& delta);
Bytes makeNoChangeFrame(const NoChangeNotice& notice);

// Reads a NoChange body (the bytes after the type byte); nothing when fewer
// than 16 bytes are given. Bytes after the two fields are ignored.
std::optional<NoChangeNotice> readNoChangeBody(ByteView body);

}  // namespace kvon
