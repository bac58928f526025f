// One node's half of an entangled pair: the latest local and remote state
// bytes, a collapse engine, and a fixed eight-state graph.
#pragma once

#include <cstdint>

#include "core/coding.h"
#include "core/identifiable.h"
#include "murkdb/murkdb.h"
#include "pairs/collapse_engine.h"
#include "pairs/stateful_entity.h"

namespace kvon {

struct PairConfig {
    Uuid pairId{};       // the half-pair's UUID and its key in the manager
    Uuid secondaryId{};  // kept with the half-pair for the application
    uint32_t stateMachineId = 0;
};

// States the framework itself moves through: a half-pair starts in 0;
// mutate() fires trigger 1 (1 -> 2), receiveRemoteMutation() trigger 2
// (1 or 2 -> 3) and dispose() trigger 8 (1..6 -> 7). State 7 has no way out.
// The remaining triggers (0, 3, 4, 6, 7, 9) belong to the application.
class HalfPair : public StatefulEntity {
  public:
    HalfPair(const PairConfig& config, murkdb::MurkDB& store);
    ~HalfPair() override;

    void mutate(Bytes bytes);
    void receiveRemoteMutation(Bytes bytes);
    // Drives the pair to state 7 where the graph allows, while its listeners
    // still hear it, then disposes the engine and the entity.
    void dispose() override;

    const Uuid& getPairId() const { return pairId; }
    const Uuid& getSecondaryId() const { return secondaryId; }
    const Bytes& getLocalState() const { return localState; }
    const Bytes& getRemoteState() const { return remoteState; }
    CollapseEngine& getCollapseEngine() { return collapseEngine; }

  private:
    void setupStateGraph();

    Uuid pairId;
    Uuid secondaryId;
    Bytes localState;
    Bytes remoteState;
    CollapseEngine collapseEngine;
};

}  // namespace kvon
