// Lengths and counts in the sync byte forms are 32-bit fields. A longer
// string would be written with a wrapped length and read back as garbage by
// the peer, so encoding refuses it instead of reporting success.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/coding.h"

namespace kvon {

// Returns size as a 32-bit field; throws std::length_error naming owner when
// it does not fit.
uint32_t CheckedLength32(uint64_t size, std::string_view owner);

// A 32-bit length, checked as above, followed by the bytes.
void PutCheckedString32(Bytes* dst, std::string_view bytes, std::string_view owner);

}  // namespace kvon
