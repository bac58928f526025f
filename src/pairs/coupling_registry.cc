/*
 * Maps each pair's id, in string form, to the remote node holding the partner half. Registration
 * and every lookup go through keyFor, so all keys share one format; dispose empties the map, and
 * registrations after it do nothing.
 */
#include "pairs/coupling_registry.h"

namespace kvon {

std::string CouplingRegistry::keyFor(const Uuid& id) {
    return Identifiable::uuid_to_string(id);
}

void CouplingRegistry::registerPair(const HalfPair& pair, const Uuid& remoteNodeId) {
    if (disposed) return;
    // The stored pairId is taken from the pair itself, so the key and the value always agree.
    couplings[keyFor(pair.getPairId())] = Coupling{pair.getPairId(), remoteNodeId};
}

void CouplingRegistry::deregister(const Uuid& pairId) {
    // Not guarded by disposal; erasing an absent key does nothing.
    couplings.erase(keyFor(pairId));
}

const Uuid* CouplingRegistry::getRemoteNodeId(const Uuid& pairId) const {
    auto found = couplings.find(keyFor(pairId));
    return found == couplings.end() ? nullptr : &found->second.remoteNodeId;
}

std::vector<Uuid> CouplingRegistry::getPairsForNode(const Uuid& nodeId) const {
    // Linear scan; the result order follows the unordered map and is unspecified.
    std::vector<Uuid> out;
    for (const auto& [key, coupling] : couplings) {
        if (coupling.remoteNodeId == nodeId) out.push_back(coupling.pairId);
    }
    return out;
}

bool CouplingRegistry::isEntangled(const Uuid& pairId) const {
    return couplings.contains(keyFor(pairId));
}

void CouplingRegistry::dispose() {
    if (disposed) return;
    couplings.clear();
    Disposable::dispose();
}

}  // namespace kvon
