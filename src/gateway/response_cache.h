// The requesting node's memory of the last body it received for each host
// and URI, kept in memory only. Keys are exact byte strings: the host
// immediately followed by the URI.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "sync/item_map.h"

namespace kvon {

struct CacheEntry {
    uint64_t stateId = 0;     // of the response that produced the entry
    std::string url;          // the key the entry was stored under
    std::string contentType;  // as reported by the peer
    uint64_t version = 0;     // 1 after a full body, else the incremental's new version
    ItemMap items;            // the body's line items
    std::string body;
    std::chrono::steady_clock::time_point storedAt{};
};

class ResponseCache {
  public:
    // Replaces any entry under the same key.
    void store(const std::string& key, CacheEntry entry);
    // The entry, or null; logs the hit or the miss. The pointer is valid
    // until the next store, remove or clear.
    CacheEntry* get(const std::string& key);
    // The same lookup, silent.
    const CacheEntry* get(const std::string& key) const;
    bool has(const std::string& key) const { return entries.contains(key); }
    void remove(const std::string& key) { entries.erase(key); }
    void clear() { entries.clear(); }

  private:
    std::unordered_map<std::string, CacheEntry> entries;
};

}  // namespace kvon
