/*
 * Rebuilds a body from its line items, keeping a final line feed that the cached body ended with.
 */
#include "upstream/body_rebuild.h"

#include "upstream/payload_indexer.h"

namespace kvon {

std::string rebuildBody(const std::string& cachedBody, const ItemMap& items) {
    std::string body = PayloadIndexer::rehydrate(items);
    if (!cachedBody.empty() && cachedBody.back() == '\n') body.push_back('\n');
    return body;
}

}  // namespace kvon
