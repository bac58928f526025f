#include "pairs/pair_manager.h"

#include <utility>

namespace kvon {

PairManager::PairManager(murkdb::MurkDB& recordStore) : recordStore(recordStore) {}

std::string PairManager::keyFor(const Uuid& id) {
    return Identifiable::uuid_to_string(id);
}

HalfPair* PairManager::createPair(const PairConfig& config) {
    const std::string key = keyFor(config.pairId);
    if (auto found = pairs.find(key); found != pairs.end()) return found->second.get();
    auto pair = std::make_unique<HalfPair>(config, recordStore);
    HalfPair* created = pair.get();
    pairs.emplace(key, std::move(pair));
    emit("onPairCreated", config.pairId);
    return created;
}

HalfPair* PairManager::getPair(const Uuid& id) const {
    auto found = pairs.find(keyFor(id));
    return found == pairs.end() ? nullptr : found->second.get();
}

std::vector<HalfPair*> PairManager::getActivePairs() const {
    std::vector<HalfPair*> out;
    for (const auto& [key, pair] : pairs) {
        if (!pair->getStateMachine().isTerminal()) out.push_back(pair.get());
    }
    return out;
}

std::vector<HalfPair*> PairManager::getPairsByState(uint32_t state) const {
    std::vector<HalfPair*> out;
    for (const auto& [key, pair] : pairs) {
        if (pair->getCurrentState() == state) out.push_back(pair.get());
    }
    return out;
}

void PairManager::disposePair(const Uuid& idRef) {
    // A copy: callers commonly pass the pair's own id, which is destroyed
    // with the pair before the event is raised.
    const Uuid id = idRef;
    // The pair leaves the table before its listeners run, so that a listener
    // disposing it again, or disposing the manager, cannot destroy it while
    // its own dispose is still running.
    auto node = pairs.extract(keyFor(id));
    if (node.empty()) return;
    try {
        node.mapped()->dispose();
    } catch (...) {
        if (!pairs.contains(node.key())) pairs.insert(std::move(node));
        throw;
    }
    node.mapped().reset();
    emit("onPairDisposed", id);
}

void PairManager::dispose() {
    if (disposed) return;
    // Work on a table of our own: listeners of the pairs may create or
    // dispose pairs meanwhile without invalidating this walk.
    PairTable taken;
    taken.swap(pairs);
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        try {
            it->second->dispose();
        } catch (...) {
            restore(taken);
            throw;
        }
    }
    taken.clear();
    removeAllListeners();
    Disposable::dispose();
}

void PairManager::restore(PairTable& taken) {
    for (auto& [key, pair] : taken) {
        if (!pairs.contains(key)) pairs.emplace(key, std::move(pair));
    }
    taken.clear();
}

}  // namespace kvon
