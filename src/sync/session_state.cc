/*
 * Builds the session state record for one handled request, checking each string's length before
 * appending it.
 */
#include "sync/session_state.h"

#include "sync/length_field.h"

namespace kvon {

Bytes encodeSessionState(uint32_t stateId, std::string_view protocol, std::string_view url,
                         std::string_view uri) {
    constexpr std::string_view kOwner = "storeState";
    Bytes record;
    // The 16 bytes are the four-byte StateID plus three four-byte lengths.
    record.reserve(16 + protocol.size() + url.size() + uri.size());
    PutFixed32(&record, stateId);
    PutCheckedString32(&record, protocol, kOwner);
    PutCheckedString32(&record, url, kOwner);
    PutCheckedString32(&record, uri, kOwner);
    return record;
}

}  // namespace kvon
