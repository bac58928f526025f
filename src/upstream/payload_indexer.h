// Bodies as line items, and the item-level changes between two versions:
// the common vocabulary of incremental replies on both nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/item_map.h"

namespace kvon {

class PayloadIndexer {
public:
    PayloadIndexer() = delete;

    // One item per line, split at LF only: "line:N" holds line N without
    // its LF (a CR before it stays). Text after the last LF is a line only
    // when not empty; an empty body has no items.
    static ItemMap index(const std::string& body);

    // The change map that turns base into current: changed and added keys
    // carry the current value, removed keys an empty value. An item whose
    // value becomes empty is therefore sent as a removal.
    static ItemMap diff(const ItemMap& base, const ItemMap& current);

    // base with changes applied: an empty value removes the key, any other
    // value sets it.
    static ItemMap apply(const ItemMap& base, const ItemMap& changes);

    // The values joined by LF in line-number order (not the map's string
    // order), with no LF after the last. Keys not of the form index makes
    // ("line:" and a decimal number without leading zeros) follow all
    // numbered ones, in map order.
    static std::string rehydrate(const ItemMap& items);

    // The key of zero-based line n.
    static std::string keyFor(uint64_t line);
    // The line number of a key made by keyFor, or nothing for any other key.
    static std::optional<uint64_t> lineOf(std::string_view key);
};

}  // namespace kvon
