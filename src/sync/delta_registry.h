// Every request delta the node made or received, one record per stored
// delta in the store on deltas.db. A delta is found by the identity in the
// first 16 bytes of its record; the store's record ids are not used.
#pragma once

#include <functional>
#include <optional>

#include "core/identifiable.h"
#include "murkdb/murkdb.h"
#include "sync/delta.h"

namespace kvon {

class DeltaRegistry {
  public:
    explicit DeltaRegistry(murkdb::MurkDB& db) : db(db) {}

    // Adds a record; it reaches the file when the store next saves.
    void store(const Delta& delta);
    // The most recently stored delta with this identity. A matching record
    // that is not a well-formed delta throws the decoder's error.
    std::optional<Delta> get(const Uuid& id) const;
    // Visits every stored delta, newest first; a malformed record ends the
    // walk with the decoder's error.
    void for_each(const std::function<void(const Delta&)>& fn) const;

  private:
    murkdb::MurkDB& db;
};

}  // namespace kvon
