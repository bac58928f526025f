// UUID identity shared by node identity, request deltas and pair objects.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/coding.h"

namespace kvon {

using Uuid = std::array<uint8_t, 16>;

class Identifiable {
public:
    Identifiable() : id(generate_uuid()) {}
    explicit Identifiable(const Uuid& bytes) : id(bytes) {}
    virtual ~Identifiable() = default;

    bool equals(const Identifiable& other) const { return id == other.id; }
    std::string getIdString() const { return uuid_to_string(id); }

    // A random version-4 UUID of the RFC 4122 variant.
    static Uuid generate_uuid();
    // 36 characters, lower-case hex grouped 8-4-4-4-12.
    static std::string uuid_to_string(const Uuid& bytes);
    // Throws std::invalid_argument on malformed text.
    static Uuid uuid_from_string(const std::string& text);
    static Bytes uuid_as_bytes(const Uuid& bytes);
    // Throws std::invalid_argument unless exactly 16 bytes are given.
    static Uuid uuid_from_bytes(const Bytes& bytes);

    const Uuid id;
};

}  // namespace kvon
