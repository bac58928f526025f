#include "upstream/payload_indexer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "PayloadIndexer";
constexpr std::string_view kKeyPrefix = "line:";
constexpr size_t kMaxLineDigits = 19;  // every such number fits in 64 bits
constexpr size_t kKeyBufferBytes = 32;

// Calls visit(start, stop) for every line of body, LF excluded.
template <typename Visit>
void forEachLine(std::string_view body, Visit visit) {
    const char* const end = body.data() + body.size();
    const char* start = body.data();
    while (start < end) {
        const void* found = std::memchr(start, '\n', static_cast<size_t>(end - start));
        const char* stop = found ? static_cast<const char*>(found) : end;
        visit(start, stop);
        start = stop + 1;
    }
}

// Writes "line:N" into buffer and returns its length.
size_t formatKey(char (&buffer)[kKeyBufferBytes], uint64_t line) {
    std::memcpy(buffer, kKeyPrefix.data(), kKeyPrefix.size());
    const auto result = std::to_chars(buffer + kKeyPrefix.size(), buffer + sizeof(buffer), line);
    return static_cast<size_t>(result.ptr - buffer);
}

// Lines arrive in numeric order, the map is in key-text order. Every line
// of the block 10q .. 10q+9 belongs right before the same entry: the
// smallest key text above theirs among the lines already indexed, which is
// that of q with its trailing nines dropped, plus one (none when nothing
// remains). Finding it once per block makes each insertion constant time.
ItemMap::iterator entryAfterBlock(ItemMap& items, uint64_t firstLine) {
    uint64_t prefix = firstLine / 10;
    while (prefix > 0 && prefix % 10 == 9) prefix /= 10;
    if (prefix == 0) return items.end();
    char key[kKeyBufferBytes];
    return items.find(std::string(key, formatKey(key, prefix + 1)));
}

}  // namespace

std::string PayloadIndexer::keyFor(uint64_t line) {
    char buffer[kKeyBufferBytes];
    return std::string(buffer, formatKey(buffer, line));
}

std::optional<uint64_t> PayloadIndexer::lineOf(std::string_view key) {
    if (!key.starts_with(kKeyPrefix)) return std::nullopt;
    const std::string_view digits = key.substr(kKeyPrefix.size());
    if (digits.empty() || digits.size() > kMaxLineDigits) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    uint64_t line = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), line);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return line;
}

ItemMap PayloadIndexer::index(const std::string& body) {
    ItemMap items;
    ItemMap::iterator next = items.end();
    uint64_t line = 0;
    char key[kKeyBufferBytes];
    forEachLine(body, [&](const char* start, const char* stop) {
        if (line % 10 == 0) next = entryAfterBlock(items, line);
        items.emplace_hint(next, std::piecewise_construct,
                           std::forward_as_tuple(key, formatKey(key, line)),
                           std::forward_as_tuple(start, static_cast<size_t>(stop - start)));
        ++line;
    });
    logDebug(kComponent, fmt::format("Indexed payload: {} items", items.size()));
    return items;
}

ItemMap PayloadIndexer::diff(const ItemMap& base, const ItemMap& current) {
    ItemMap changes;
    size_t changed = 0, added = 0, removed = 0;
    auto removeFromBase = [&](const std::string& key) {
        changes.emplace_hint(changes.end(), key, std::string());
        ++removed;
    };
    // Both maps are in key order, so one walk over each pairs them up and
    // every change is appended in order.
    auto b = base.begin();
    for (const auto& [key, value] : current) {
        int order = 1;
        while (b != base.end() && (order = b->first.compare(key)) < 0) {
            removeFromBase(b->first);
            ++b;
        }
        if (b != base.end() && order == 0) {
            if (b->second != value) {
                changes.emplace_hint(changes.end(), key, value);
                ++changed;
            }
            ++b;
        } else {
            changes.emplace_hint(changes.end(), key, value);
            ++added;
        }
    }
    for (; b != base.end(); ++b) removeFromBase(b->first);
    logDebug(kComponent, fmt::format("Diff: {} changed, {} added, {} removed (of {} total)",
                                     changed, added, removed, base.size()));
    return changes;
}

ItemMap PayloadIndexer::apply(const ItemMap& base, const ItemMap& changes) {
    ItemMap result = base;
    for (const auto& [key, value] : changes) {
        if (value.empty()) {
            result.erase(key);
        } else {
            result.insert_or_assign(key, value);
        }
    }
    return result;
}

std::string PayloadIndexer::rehydrate(const ItemMap& items) {
    // Keys with the same number of digits are already in numeric order in
    // the map; fewer digits come first. Grouping by digit count restores
    // line order in one pass, without sorting.
    std::array<std::vector<const std::string*>, kMaxLineDigits + 1> byDigits;
    std::vector<const std::string*> others;
    size_t total = 0;
    for (const auto& [key, value] : items) {
        if (lineOf(key)) {
            byDigits[key.size() - kKeyPrefix.size()].push_back(&value);
        } else {
            others.push_back(&value);
        }
        total += value.size() + 1;
    }
    std::string body;
    body.reserve(total);
    bool first = true;
    auto appendAll = [&](const std::vector<const std::string*>& values) {
        for (const std::string* value : values) {
            if (!first) body.push_back('\n');
            body.append(*value);
            first = false;
        }
    };
    for (const auto& group : byDigits) appendAll(group);
    appendAll(others);
    logDebug(kComponent,
             fmt::format("Rehydrated payload from {} items ({} bytes)", items.size(), body.size()));
    return body;
}

}  // namespace kvon
