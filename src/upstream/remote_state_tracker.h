// The serving node's memory of what it fetched: per key (host followed by
// URI) a version number and the items of the latest body. In memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "sync/item_map.h"

namespace kvon {

// How given items differ from the tracked ones of a key.
struct StateDiff {
    ItemMap changes;              // change map (empty value = removal)
    uint64_t baseVersion = 0;     // echoed from the caller
    uint64_t currentVersion = 0;  // tracked version, 0 when the key is unknown
    bool unchanged = false;       // tracked and no changes
};

class RemoteStateTracker {
public:
    struct TrackedState {
        uint64_t version = 1;
        ItemMap items;  // of the most recent body
    };
    using StateDiff = kvon::StateDiff;

    // Records items as the key's latest; returns the key's version: 1 on
    // first sight, unchanged when the items equal the tracked ones, one
    // more otherwise.
    uint64_t update(const std::string& key, const ItemMap& items);
    uint64_t update(const std::string& key, ItemMap&& items);

    // Compares items against the tracked items of the key, whatever
    // baseVersion says; baseVersion is only echoed. Changes nothing.
    StateDiff diff(const std::string& key, uint64_t baseVersion, const ItemMap& items) const;

    uint64_t getVersion(const std::string& key) const;
    std::optional<ItemMap> getIndex(const std::string& key) const;

private:
    const TrackedState* find(const std::string& key) const;
    template <typename Items>
    uint64_t record(const std::string& key, Items&& items);

    std::unordered_map<std::string, TrackedState> states_;
};

}  // namespace kvon
