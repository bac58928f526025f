/*
 * Holds cached response entries in memory, keyed by host plus URI. store replaces any entry for
 * its key, and both get overloads return pointers into the map. Those pointers stay valid when
 * other keys are inserted, because unordered_map never moves its elements. Storing under the same
 * key overwrites the pointed-to entry in place.
 */
#include "gateway/response_cache.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"

namespace kvon {

namespace {
constexpr const char* kComponent = "ResponseCache";
}

void ResponseCache::store(const std::string& key, CacheEntry entry) {
    // The log line reads the entry before it is moved into the map.
    logDebug(kComponent, fmt::format("Stored cache entry for \"{}\" (version={}, {} items)", key,
                                     entry.version, entry.items.size()));
    entries.insert_or_assign(key, std::move(entry));
}

CacheEntry* ResponseCache::get(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) {
        logDebug(kComponent, fmt::format("Cache miss for \"{}\"", key));
        return nullptr;
    }
    logDebug(kComponent, fmt::format("Cache hit for \"{}\" (version={})", key, it->second.version));
    return &it->second;
}

// The const overload does the same lookup without logging a hit or a miss.
const CacheEntry* ResponseCache::get(const std::string& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

}  // namespace kvon
