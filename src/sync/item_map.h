// Line items: the vocabulary shared by the payload indexer, the incremental
// delta and both nodes' caches.
#pragma once

#include <map>
#include <string>

namespace kvon {

// Keys "line:N" (N zero-based, decimal) to the line's bytes without its LF,
// ordered by byte-wise key comparison. In a change map an empty value means
// that the key is removed.
using ItemMap = std::map<std::string, std::string>;

}  // namespace kvon
