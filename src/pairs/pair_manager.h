// Owns one node's half-pairs: creates them, finds them by id or state and
// disposes them, announcing each creation and disposal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/disposable.h"
#include "core/identifiable.h"
#include "murkdb/murkdb.h"
#include "pairs/event_emitter.h"
#include "pairs/half_pair.h"

namespace kvon {

// Events: "onPairCreated" and "onPairDisposed", each with the pair's id
// (a Uuid) as payload. A pair pointer stays valid until that pair is
// disposed or the manager is disposed or destroyed.
class PairManager : public Identifiable, public EventEmitter, public Disposable {
  public:
    // Every pair's state machine persists in recordStore.
    explicit PairManager(murkdb::MurkDB& recordStore);
    ~PairManager() override = default;

    static std::string keyFor(const Uuid& id);

    // Returns the existing pair unchanged, without an event, when the id is taken.
    HalfPair* createPair(const PairConfig& config);
    HalfPair* getPair(const Uuid& id) const;
    // Pairs whose current state still has a way out.
    std::vector<HalfPair*> getActivePairs() const;
    std::vector<HalfPair*> getPairsByState(uint32_t state) const;
    // The pair is gone from the table (getPair gives null) as soon as its
    // disposal begins, and destroyed before "onPairDisposed" is raised.
    void disposePair(const Uuid& id);
    // Disposes and destroys every pair without "onPairDisposed" events.
    void dispose() override;

  private:
    using PairTable = std::unordered_map<std::string, std::unique_ptr<HalfPair>>;

    // Puts pairs back after a disposal that threw, so none is lost.
    void restore(PairTable& taken);

    murkdb::MurkDB& recordStore;
    PairTable pairs;
};

}  // namespace kvon
