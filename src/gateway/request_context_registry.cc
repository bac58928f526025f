/*
 * Keeps PendingRequest objects keyed by state id, each owned by a unique_ptr in a map guarded by
 * registryMutex. create, get and remove hold the lock only while they touch the map, so a returned
 * pointer stays valid until remove destroys its entry.
 */
#include "gateway/request_context_registry.h"

#include <fmt/format.h>

#include "core/log.h"

namespace kvon {

namespace {
constexpr const char* kComponent = "RequestContext";
}

PendingRequest* RequestContextRegistry::create(uint64_t stateId) {
    std::lock_guard lock(registryMutex);
    // operator[] inserts an empty slot for a new id; the slot is filled only when empty, so
    // repeated create calls return the same object.
    auto& slot = pending[stateId];
    if (!slot) slot = std::make_unique<PendingRequest>();
    logDebug(kComponent, fmt::format("Registered pending request for StateID={}", stateId));
    return slot.get();
}

PendingRequest* RequestContextRegistry::get(uint64_t stateId) {
    std::lock_guard lock(registryMutex);
    auto it = pending.find(stateId);
    return it == pending.end() ? nullptr : it->second.get();
}

void RequestContextRegistry::remove(uint64_t stateId) {
    std::lock_guard lock(registryMutex);
    // Erasing an absent id changes nothing, but the removal is still logged.
    pending.erase(stateId);
    logDebug(kComponent, fmt::format("Removed pending request for StateID={}", stateId));
}

}  // namespace kvon
