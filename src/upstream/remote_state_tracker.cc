/*
 * Keeps, per key, a version number and the items of the latest body, and compares given items
 * against them. Both update overloads funnel into record, which forwards the items so that a
 * moved-in map is moved into storage. diff and the getters read states_ only through find, so they
 * never add an entry. An unknown key gives version 0, no index, or an empty diff with
 * currentVersion 0.
 */
#include "upstream/remote_state_tracker.h"

#include <fmt/format.h>

#include <utility>

#include "core/log.h"
#include "upstream/payload_indexer.h"

namespace kvon {

namespace {
constexpr const char* kComponent = "RemoteStateTracker";
}  // namespace

uint64_t RemoteStateTracker::update(const std::string& key, const ItemMap& items) {
    return record(key, items);
}

uint64_t RemoteStateTracker::update(const std::string& key, ItemMap&& items) {
    return record(key, std::move(items));
}

// Items are copied (or moved) only when they become the tracked ones.
template <typename Items>
uint64_t RemoteStateTracker::record(const std::string& key, Items&& items) {
    auto found = states_.find(key);
    if (found == states_.end()) {
        // The count is taken first because the forward below may move items out.
        const size_t count = items.size();
        states_.emplace(key, TrackedState{1, std::forward<Items>(items)});
        logDebug(kComponent,
                 fmt::format("URL \"{}\": first observation (version=1, {} items)", key, count));
        return 1;
    }
    TrackedState& state = found->second;
    if (state.items == items) {
        logDebug(kComponent, fmt::format("URL \"{}\": unchanged (version={})", key, state.version));
        return state.version;
    }
    // Post-increment keeps the old number for the log: version 3 becomes 4 and logs 3 -> 4.
    const uint64_t previous = state.version++;
    state.items = std::forward<Items>(items);
    logDebug(kComponent, fmt::format("URL \"{}\": updated (version {} -> {}, items changed)", key,
                                     previous, state.version));
    return state.version;
}

StateDiff RemoteStateTracker::diff(const std::string& key, uint64_t baseVersion,
                                   const ItemMap& items) const {
    StateDiff result;
    result.baseVersion = baseVersion;
    const TrackedState* state = find(key);
    // An unknown key leaves unchanged false, so it is never reported as unchanged.
    if (!state) return result;
    result.currentVersion = state->version;
    result.changes = PayloadIndexer::diff(state->items, items);
    result.unchanged = result.changes.empty();
    return result;
}

uint64_t RemoteStateTracker::getVersion(const std::string& key) const {
    const TrackedState* state = find(key);
    return state ? state->version : 0;
}

std::optional<ItemMap> RemoteStateTracker::getIndex(const std::string& key) const {
    const TrackedState* state = find(key);
    if (!state) return std::nullopt;
    return state->items;
}

const RemoteStateTracker::TrackedState* RemoteStateTracker::find(const std::string& key) const {
    auto found = states_.find(key);
    return found == states_.end() ? nullptr : &found->second;
}

}  // namespace kvon
