/*
 * Checks the keyed response cache. store replaces any entry under the same key and logs its
 * version and item count, and lookups through a mutable cache log a hit or a miss while lookups
 * through a const reference stay silent. Keys compare as exact byte strings, and remove and clear
 * log nothing.
 */
#include "gateway/response_cache.h"

#include <gtest/gtest.h>

#include "sync/log_capture.h"

namespace kvon {
namespace {

using test::captureLog;

// Builds an entry with the given version, body and items, stamped with the current steady-clock
// time.
CacheEntry entryWith(uint64_t version, std::string body, ItemMap items = {}) {
    CacheEntry entry;
    entry.version = version;
    entry.body = std::move(body);
    entry.items = std::move(items);
    entry.storedAt = std::chrono::steady_clock::now();
    return entry;
}

TEST(ResponseCacheTest, SecondStoreUnderAKeyReplacesTheFirst) {
    ResponseCache cache;
    const auto log = captureLog([&] {
        cache.store("alpha/b", entryWith(1, "one", {{"line:0", "one"}}));
        cache.store("alpha/b", entryWith(2, "two"));
    });
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[ResponseCache] Stored cache entry for \"alpha/b\" (version=1, 1 items)",
                       "[ResponseCache] Stored cache entry for \"alpha/b\" (version=2, 0 items)",
                   }));
    // Reading through a const reference keeps these lookups out of the log.
    const ResponseCache& view = cache;
    ASSERT_NE(view.get("alpha/b"), nullptr);
    EXPECT_EQ(view.get("alpha/b")->body, "two");
    EXPECT_EQ(view.get("alpha/b")->version, 2u);
}

TEST(ResponseCacheTest, LookupsLogHitsAndMissesOnlyWhenMutable) {
    ResponseCache cache;
    const ResponseCache& view = cache;
    CacheEntry* found = nullptr;
    bool present = true;
    // Three lookups on an empty cache yield exactly one miss line.
    auto log = captureLog([&] {
        found = cache.get("alpha/b");
        present = cache.has("alpha/b");
        EXPECT_EQ(view.get("alpha/b"), nullptr);
    });
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(present);
    EXPECT_EQ(log, std::vector<std::string>{"[ResponseCache] Cache miss for \"alpha/b\""});

    captureLog([&] { cache.store("alpha/b", entryWith(4, "body")); });
    log = captureLog([&] {
        found = cache.get("alpha/b");
        present = cache.has("alpha/b");
        EXPECT_EQ(view.get("alpha/b"), found);
    });
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(present);
    EXPECT_EQ(log,
              std::vector<std::string>{"[ResponseCache] Cache hit for \"alpha/b\" (version=4)"});
    // get hands out a pointer into the stored entry, not a copy, so writes through it show up in
    // later lookups.
    found->body = "changed through the pointer";
    EXPECT_EQ(view.get("alpha/b")->body, "changed through the pointer");
}

TEST(ResponseCacheTest, KeysAreExactBytes) {
    ResponseCache cache;
    captureLog([&] {
        cache.store("Alpha/b", entryWith(1, "upper"));
        cache.store("alpha/b", entryWith(2, "lower"));
        // A three-byte key with an embedded NUL; the one-byte key "a" does not match it, so the
        // key is not cut at the NUL.
        cache.store(std::string("a\0b", 3), entryWith(3, "zero"));
    });
    EXPECT_EQ(std::as_const(cache).get("Alpha/b")->body, "upper");
    EXPECT_EQ(std::as_const(cache).get("alpha/b")->body, "lower");
    EXPECT_FALSE(cache.has("a"));
    EXPECT_TRUE(cache.has(std::string("a\0b", 3)));
}

TEST(ResponseCacheTest, RemoveAndClearAreSilent) {
    ResponseCache cache;
    captureLog([&] {
        cache.store("a", entryWith(1, ""));
        cache.store("b", entryWith(1, ""));
    });
    auto log = captureLog([&] {
        cache.remove("a");
        // Removing a key that was never stored is not an error and, like clear, writes no log
        // line.
        cache.remove("never stored");
    });
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(cache.has("a"));
    EXPECT_TRUE(cache.has("b"));
    log = captureLog([&] { cache.clear(); });
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(cache.has("b"));
}

}  // namespace
}  // namespace kvon
