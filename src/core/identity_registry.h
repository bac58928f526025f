// The node's permanent identity: a random UUID made on first start and kept
// as record 1 of the identities store.
#pragma once

#include <string>

#include "core/identifiable.h"
#include "murkdb/murkdb.h"

namespace kvon {

class IdentityRegistry {
public:
    // Creates or loads the identity. Throws std::invalid_argument when
    // record 1 is not exactly 16 bytes.
    explicit IdentityRegistry(murkdb::MurkDB& db);

    void ensure_identity();
    std::string getNodeIDString() const { return Identifiable::uuid_to_string(nodeId); }

private:
    murkdb::MurkDB& db;
    Uuid nodeId{};
};

}  // namespace kvon
