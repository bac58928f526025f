/*
 * Implements the concrete rules over two candidate lists; newest and resolvedTo are the shared
 * helpers, and a null winner yields an unresolved state.
 */
#include "pairs/collapse_rule.h"

#include <algorithm>

namespace kvon {

namespace {

// The first candidate with the largest timestamp, or null when there is none.
const Candidate* newest(const Candidates& candidates, const Candidate* best = nullptr) {
    // Strict > keeps the earlier candidate on equal timestamps; a non-null best seeds the search,
    // so this list must beat it strictly.
    for (const Candidate& c : candidates) {
        if (best == nullptr || c.timestamp > best->timestamp) best = &c;
    }
    return best;
}

ResolvedState resolvedTo(const Candidate* winner) {
    if (winner == nullptr) return {};
    return ResolvedState{winner->state, true};
}

}  // namespace

bool CollapseRule::validate(const Candidates& local, const Candidates& remote) const {
    return !local.empty() || !remote.empty();
}

ResolvedState LastWriterWinsRule::resolve(const Candidates& local, const Candidates& remote) const {
    // Local is scanned first and seeds the remote scan, so ties favour local: local ts 5 against
    // remote ts 5 picks local, remote ts 6 picks remote; both empty gives unresolved.
    return resolvedTo(newest(remote, newest(local)));
}

ResolvedState MergeRule::resolve(const Candidates& local, const Candidates& remote) const {
    Bytes merged;
    for (const Candidates* side : {&local, &remote}) {
        for (const Candidate& c : *side)
            merged.insert(merged.end(), c.state.begin(), c.state.end());
    }
    // A byte-level union: local "ca" and remote "ab" give c,a,a,b, sorted a,a,b,c, deduplicated
    // a,b,c; the result is resolved even with no candidates.
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    return ResolvedState{std::move(merged), true};
}

ResolvedState PriorityRule::resolve(const Candidates& local, const Candidates& remote) const {
    const bool localFirst = priority == Priority::LocalFirst;
    const Candidates& preferred = localFirst ? local : remote;
    const Candidates& fallback = localFirst ? remote : local;
    if (!preferred.empty()) return resolvedTo(newest(preferred));
    // The fallback takes the last element, not the newest: under LocalFirst with local empty,
    // remote [ts 9, ts 3] yields the ts 3 state.
    if (!fallback.empty()) return resolvedTo(&fallback.back());
    return {};
}

ResolvedState CustomRule::resolve(const Candidates& local, const Candidates& remote) const {
    return resolver(local, remote);
}

}  // namespace kvon
