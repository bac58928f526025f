// The serving node's answer when the requester holds an older version of a
// body and only some of its line items changed: the changed items, the
// version they apply to and the version they lead to.
//
// Byte form (little-endian): stateId u64, baseVersion u64, newVersion u64,
// status u16, contentType as a u32 length and its bytes, entry count u32,
// then per entry in ascending key order: key as a u32 length and its bytes,
// value as a u32 length and its bytes.
#pragma once

#include <cstdint>
#include <string>

#include "core/coding.h"
#include "core/serializable.h"
#include "sync/item_map.h"

namespace kvon {

class IncrementalDelta : public Serializable {
  public:
    IncrementalDelta(uint64_t stateId, uint64_t baseVersion, uint64_t newVersion, uint16_t status,
                     std::string contentType, ItemMap entries);

    // Throws std::length_error when a string or the count does not fit 32 bits.
    Bytes serialize() const override;
    // Throws std::runtime_error naming the first field that does not fit.
    // A key that occurs twice keeps its later value; trailing bytes are ignored.
    static IncrementalDelta deserialize(const Bytes& bytes);
    Schema getSchema() const override { return {"IncrementalDelta", 1}; }

    bool operator==(const IncrementalDelta& other) const;

    uint64_t stateId;
    uint64_t baseVersion;
    uint64_t newVersion;
    uint16_t status;
    std::string contentType;
    ItemMap entries;
};

}  // namespace kvon
