// Records which remote node holds the other half of each pair.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/disposable.h"
#include "core/identifiable.h"
#include "pairs/half_pair.h"

namespace kvon {

// Holds ids only, never pointers to pairs.
class CouplingRegistry : public Identifiable, public Disposable {
  public:
    struct Coupling {
        Uuid pairId{};
        Uuid remoteNodeId{};
    };

    CouplingRegistry() = default;
    ~CouplingRegistry() override = default;

    static std::string keyFor(const Uuid& id);

    // Overwrites an earlier coupling of the same pair; refused after disposal.
    void registerPair(const HalfPair& pair, const Uuid& remoteNodeId);
    void deregister(const Uuid& pairId);
    // Null when the pair is not registered; valid until the registry changes.
    const Uuid* getRemoteNodeId(const Uuid& pairId) const;
    std::vector<Uuid> getPairsForNode(const Uuid& nodeId) const;
    bool isEntangled(const Uuid& pairId) const;
    void dispose() override;

  private:
    std::unordered_map<std::string, Coupling> couplings;
};

}  // namespace kvon
