/*
 * Checks that a size fits a 32-bit length field, and writes strings behind such a checked length.
 */
#include "sync/length_field.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace kvon {

uint32_t CheckedLength32(uint64_t size, std::string_view owner) {
    if (size > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error(
            fmt::format("{}: {} does not fit a 32-bit length field", owner, size));
    }
    return static_cast<uint32_t>(size);
}

// The check runs before PutFixed32, so a failing string appends nothing to dst.
void PutCheckedString32(Bytes* dst, std::string_view bytes, std::string_view owner) {
    PutFixed32(dst, CheckedLength32(bytes.size(), owner));
    PutBytes(dst, bytes);
}

}  // namespace kvon
