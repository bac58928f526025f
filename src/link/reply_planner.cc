/*
 * Tracks the bodies served for each URL and what each requesting node was last sent, and from
 * these picks the cheapest reply that leaves the requester with correct bytes. recordBody gives
 * each distinct body an id. plan compares the requester's claim and held body id against the
 * current id. recordReply stores the new claim after a reply is sent. Both maps evict least
 * recently used entries first.
 */
#include "link/reply_planner.h"


#include "upstream/body_rebuild.h"
#include "upstream/payload_indexer.h"

namespace kvon {

namespace {

std::string viewKeyOf(const std::string& peer, const std::string& key) {
    // The NUL separator keeps pairs such as ("a","bc") and ("ab","c") from sharing a view key.
    return peer + '\0' + key;  // an address never holds a NUL
}

}  // namespace

uint64_t ReplyPlanner::recordBody(const std::string& key, const std::string& body) {
    auto [it, inserted] = histories_.try_emplace(key);
    History& history = it->second;
    if (inserted) {
        historyLru_.push_front(key);
        history.lru = historyLru_.begin();
    }
    // Every fetch moves the URL to the front of the LRU list, so eviction takes the least recently
    // fetched URL first.
    historyLru_.splice(historyLru_.begin(), historyLru_, history.lru);
    // Identical bytes keep the latest id. Fetching the same body twice returns the same id both
    // times, which lets plan answer NoChange.
    if (!history.versions.empty() && *history.versions.back().bytes == body)
        return history.versions.back().id;

    history.versions.push_back({nextBodyId_++, std::make_shared<const std::string>(body)});
    historyBytes_ += body.size();
    // With kMaxVersionsPerKey at 4, a fifth version pushes out the oldest one.
    if (history.versions.size() > kMaxVersionsPerKey) {
        historyBytes_ -= history.versions.front().bytes->size();
        history.versions.erase(history.versions.begin());
    }
    // This URL sits at the front of the LRU list and evictHistory never drops the front, so
    // history stays valid.
    evictHistory();
    return history.versions.back().id;
}

// Drops least recently fetched URLs until the bodies fit the budget; the URL
// just recorded (at the front) is kept even when it alone exceeds it.
void ReplyPlanner::evictHistory() {
    while (historyBytes_ > kMaxHistoryBytes && historyLru_.size() > 1) {
        auto victim = histories_.find(historyLru_.back());
        for (const Body& b : victim->second.versions) historyBytes_ -= b.bytes->size();
        histories_.erase(victim);
        historyLru_.pop_back();
    }
    // A single huge URL: keep only its latest body.
    if (historyBytes_ > kMaxHistoryBytes && !historyLru_.empty()) {
        History& only = histories_.at(historyLru_.front());
        while (only.versions.size() > 1) {
            historyBytes_ -= only.versions.front().bytes->size();
            only.versions.erase(only.versions.begin());
        }
    }
}

const std::string* ReplyPlanner::findBody(const std::string& key, uint64_t id) const {
    auto it = histories_.find(key);
    if (it == histories_.end()) return nullptr;
    for (const Body& b : it->second.versions)
        if (b.id == id) return b.bytes.get();
    return nullptr;
}

ReplyPlan ReplyPlanner::plan(const std::string& peer, const std::string& key,
                             uint64_t claimedVersion, uint64_t bodyId) const {
    ReplyPlan full;
    auto view = views_.find(viewKeyOf(peer, key));
    // A claim of 0 means the requester holds nothing. A claim that differs from the last recorded
    // one is not trusted.
    if (claimedVersion == 0 || view == views_.end() || view->second.claim != claimedVersion)
        return full;
    const uint64_t held = view->second.bodyId;
    if (held == kUnknownBody) return full;
    if (held == bodyId) return {ReplyPlan::Kind::NoChange, {}};

    const std::string* base = findBody(key, held);
    const std::string* current = findBody(key, bodyId);
    // Either body may already be gone through the version cap or byte eviction.
    if (!base || !current) return full;

    // Send the changes only when the requester's own rebuilding of them gives
    // back these exact bytes; blank lines and final line feeds cannot always
    // be carried by a change map.
    const ItemMap baseItems = PayloadIndexer::index(*base);
    const ItemMap currentItems = PayloadIndexer::index(*current);
    ItemMap changes = PayloadIndexer::diff(baseItems, currentItems);
    const ItemMap applied = PayloadIndexer::apply(baseItems, changes);
    // The item maps must match and the rebuilt bytes must match too.
    if (applied != currentItems || rebuildBody(*base, applied) != *current) return full;
    return {ReplyPlan::Kind::Incremental, std::move(changes)};
}

ReplyPlanner::View& ReplyPlanner::viewFor(const std::string& viewKey) {
    auto [it, inserted] = views_.try_emplace(viewKey);
    if (inserted) {
        viewLru_.push_front(viewKey);
        it->second.lru = viewLru_.begin();
        // The new entry is at the front, so the one erased is always an older view.
        if (views_.size() > kMaxViews) {
            views_.erase(viewLru_.back());
            viewLru_.pop_back();
        }
    } else {
        viewLru_.splice(viewLru_.begin(), viewLru_, it->second.lru);
    }
    return it->second;
}

void ReplyPlanner::recordReply(const std::string& peer, const std::string& key,
                               ReplyPlan::Kind kind, uint64_t newClaim, uint64_t bodyId) {
    // A no-change reply also leaves the view's place in the LRU list untouched.
    if (kind == ReplyPlan::Kind::NoChange) return;
    View& view = viewFor(viewKeyOf(peer, key));
    view.claim = newClaim;
    view.bodyId = bodyId;
}

}  // namespace kvon
