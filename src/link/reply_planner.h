// What the serving node knows of the body each requesting node holds, and
// so which reply it can send without making a requester's body wrong.
//
// A requesting node names the body it holds only by a version number, and
// that number alone does not identify a body: every full reply is cached as
// version 1, and the serving node's versions start again after a restart. So
// for every requester (told apart by its address) and URL, the planner keeps
// the version that requester will claim next and the body it then holds, as
// left by the last reply sent to it. A requesting node that does not get a
// reply drops its cached copy and claims nothing next time, so the last reply
// sent always tells what it holds; a claim that does not match is not trusted.
//
// Bounded memory: at most kMaxVersionsPerKey bodies per URL and
// kMaxHistoryBytes of bodies in all (least recently fetched URLs dropped
// first), and at most kMaxViews requester/URL pairs. Anything forgotten only
// turns a later reply into a full one.
//
// Two requesting nodes behind one address (a NAT) would be taken for one.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/item_map.h"

namespace kvon {

struct ReplyPlan {
    enum class Kind { Full, Incremental, NoChange };
    Kind kind = Kind::Full;
    ItemMap changes;  // for Incremental: applied to the requester's items, gives the new body
};

class ReplyPlanner {
public:
    static constexpr size_t kMaxVersionsPerKey = 4;
    static constexpr size_t kMaxHistoryBytes = 64u << 20;
    static constexpr size_t kMaxViews = 4096;
    // The body id of a reply whose body is not kept (an upstream failure).
    static constexpr uint64_t kUnknownBody = 0;

    // Keeps body as key's latest; returns its id, the same id as before when
    // the bytes equal the latest body's.
    uint64_t recordBody(const std::string& key, const std::string& body);

    // The cheapest reply that leaves the requester at peer, which claims
    // claimedVersion for key, holding exactly body bodyId.
    ReplyPlan plan(const std::string& peer, const std::string& key, uint64_t claimedVersion,
                   uint64_t bodyId) const;

    // After a reply was sent to peer: the requester now holds body bodyId
    // under newClaim (kUnknownBody for a body not kept). A no-change reply
    // leaves it as it was.
    void recordReply(const std::string& peer, const std::string& key, ReplyPlan::Kind kind,
                     uint64_t newClaim, uint64_t bodyId);

private:
    struct Body {
        uint64_t id;
        std::shared_ptr<const std::string> bytes;
    };
    struct History {
        std::vector<Body> versions;  // oldest first
        std::list<std::string>::iterator lru;
    };
    // What one requester holds for one URL.
    struct View {
        uint64_t claim = 0;
        uint64_t bodyId = kUnknownBody;
        std::list<std::string>::iterator lru;
    };

    const std::string* findBody(const std::string& key, uint64_t id) const;
    void evictHistory();
    View& viewFor(const std::string& viewKey);

    uint64_t nextBodyId_ = 1;
    size_t historyBytes_ = 0;
    std::unordered_map<std::string, History> histories_;
    std::list<std::string> historyLru_;  // most recently used first
    std::unordered_map<std::string, View> views_;
    std::list<std::string> viewLru_;
};

}  // namespace kvon
