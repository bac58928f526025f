#include "core/identity_registry.h"

#include <fmt/format.h>

#include "core/log.h"

namespace kvon {

IdentityRegistry::IdentityRegistry(murkdb::MurkDB& db) : db(db) { ensure_identity(); }

void IdentityRegistry::ensure_identity() {
    if (db.count() == 0) {
        nodeId = Identifiable::generate_uuid();
        db.insert(Identifiable::uuid_as_bytes(nodeId));
        // On disk before anything else happens; a failed write is reported by
        // the store and retried by its next save.
        db.flush();
        printLine(fmt::format("[IdentityRegistry] Generated new nodeID: {}", getNodeIDString()));
        return;
    }
    const murkdb::Record* record = db.find(1);
    if (!record) return;
    nodeId = Identifiable::uuid_from_bytes(record->data);
    printLine(fmt::format("[IdentityRegistry] Loaded nodeID: {}", getNodeIDString()));
}

}  // namespace kvon
