// The session state record that both nodes append to stateregistry.db for
// every request they handle: StateID (u32), then protocol, URL and URI, each
// as a u32 length and its bytes, all little-endian.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/coding.h"

namespace kvon {

// Throws std::length_error for a string of 4 GiB or more.
Bytes encodeSessionState(uint32_t stateId, std::string_view protocol, std::string_view url,
                         std::string_view uri);

}  // namespace kvon
