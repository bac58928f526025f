/*
 * Stores request deltas as serialized records and finds them again by walking every record in the
 * store. Both lookups skip records of 31 bytes or fewer and decode the rest. get keeps only the
 * first record whose leading 16 bytes equal the identity.
 */
#include "sync/delta_registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "DeltaRegistry";
// Records this short cannot hold a delta's identity and index; they are
// someone else's and are passed over.
constexpr size_t kSkippedUpTo = 31;

bool startsWithId(const Bytes& data, const Uuid& id) {
    return data.size() >= id.size() && std::equal(id.begin(), id.end(), data.begin());
}

}  // namespace

void DeltaRegistry::store(const Delta& delta) {
    const Serializable& form = delta;
    // serialize is virtual, so calling it through the Serializable base still runs
    // Delta::serialize. A length_error from it is thrown before anything is inserted.
    db.insert(form.serialize());
    logDebug(kComponent,
             fmt::format("Stored delta {} (index={})", delta.getIdString(), delta.index));
}

std::optional<Delta> DeltaRegistry::get(const Uuid& id) const {
    std::optional<Delta> found;
    db.for_each([&](const murkdb::Record& record) {
        // After a match, later records are still visited but ignored, so the first match the walk
        // yields wins.
        if (found || record.data.size() <= kSkippedUpTo) return;
        if (startsWithId(record.data, id)) found.emplace(Delta::deserialize(record.data));
    });
    const std::string idText = Identifiable::uuid_to_string(id);
    if (found) {
        logDebug(kComponent, fmt::format("Lookup {} -> found (index={})", idText, found->index));
    } else {
        logDebug(kComponent, fmt::format("Lookup {} -> not found", idText));
    }
    return found;
}

void DeltaRegistry::for_each(const std::function<void(const Delta&)>& fn) const {
    db.for_each([&](const murkdb::Record& record) {
        if (record.data.size() <= kSkippedUpTo) return;
        const Delta delta = Delta::deserialize(record.data);
        logDebug(kComponent, fmt::format("for_each: visiting delta {} (index={})",
                                         delta.getIdString(), delta.index));
        fn(delta);
    });
}

}  // namespace kvon
