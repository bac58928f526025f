// The interface of everything with a byte form on the wire or on disk.
#pragma once

#include <cstdint>
#include <string>

#include "core/coding.h"

namespace kvon {

struct Schema {
    std::string name;
    uint32_t version = 1;
};

// Decoding is not part of the interface: each type offers a static
// deserialize(bytes) that throws on malformed input.
class Serializable {
public:
    virtual ~Serializable() = default;
    virtual Bytes serialize() const = 0;
    virtual Schema getSchema() const = 0;
};

}  // namespace kvon
