// The request delta: which URI a client session moved to (and from which
// one), on which host, and which version of that URL's body the requester
// already holds. Its byte form is the same on the peer link and in deltas.db.
//
// Byte form (little-endian): id[16], index u64, then oldValue, newValue,
// protocol, url, uri each as a u32 length and its bytes, then cachedVersion
// u64. The final u64 may be absent on input (read as 0).
#pragma once

#include <cstdint>
#include <string>

#include "core/coding.h"
#include "core/identifiable.h"
#include "core/serializable.h"

namespace kvon {

class Delta : public Identifiable, public Serializable {
  public:
    // Keeps the given identity; used when a delta is decoded. Logs nothing.
    Delta(const Uuid& identity, uint64_t index, std::string oldValue, std::string newValue,
          std::string protocol, std::string url, std::string uri, uint64_t cachedVersion);
    // A new delta with a fresh random identity; logs its creation.
    Delta(uint64_t index, std::string oldValue, std::string newValue, std::string protocol,
          std::string url, std::string uri, uint64_t cachedVersion);

    // Throws std::length_error when a string does not fit its 32-bit length.
    Bytes serialize() const override;
    // Throws std::runtime_error naming the first field that does not fit.
    static Delta deserialize(const Bytes& bytes);
    Schema getSchema() const override { return {"Delta", 1}; }

    bool operator==(const Delta& other) const;

    uint64_t index;
    std::string oldValue;
    std::string newValue;
    std::string protocol;
    std::string url;
    std::string uri;
    uint64_t cachedVersion;
};

}  // namespace kvon
