// How a requesting node turns an incremental reply into a body.
#pragma once

#include <string>

#include "sync/item_map.h"

namespace kvon {

// The items rehydrated, keeping the cached body's final line feed: items
// carry no trace of it, and without this every body that ends in LF (most
// text) would lose it at its first incremental update. The serving node runs
// the same function to decide whether an incremental reply rebuilds exactly.
std::string rebuildBody(const std::string& cachedBody, const ItemMap& items);

}  // namespace kvon
