/*
 * Checks DeltaRegistry on top of a MurkDB file in a temporary directory: finding stored deltas by
 * identity, which copy wins when an identity is stored twice, visiting order, the debug lines each
 * call prints, and how short or malformed records are treated. SetUp gives every test an empty
 * store. reopen drops the registry and store and builds both again on the same file, so a test can
 * check what survives a reload. The helpers wrap registry calls in quietly so that only captureLog
 * calls see output.
 */
#include "sync/delta_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.h"
#include "sync/log_capture.h"

namespace kvon {
namespace {

using test::captureLog;
using test::quietly;

// Every byte of the identity is fill, so idOf(1) and idOf(2) differ in all 16 bytes.
Uuid idOf(uint8_t fill) {
    Uuid id;
    id.fill(fill);
    return id;
}

class DeltaRegistryTest : public testing::Test {
  protected:
    void SetUp() override { reopen(); }
    void TearDown() override {
        quietly([&] { store.reset(); });
    }

    // Saves the store (as the daemon does at shutdown) and loads it again.
    void reopen() {
        quietly([&] {
            // The registry was built on *store, so it is dropped first. The store is then reopened
            // on the same file so that its records are read back.
            registry.reset();
            store.reset();
            store = std::make_unique<murkdb::MurkDB>(dir.file("deltas.db"));
            registry = std::make_unique<DeltaRegistry>(*store);
        });
    }

    void put(const Delta& delta) {
        quietly([&] { registry->store(delta); });
    }

    std::optional<Delta> lookup(const Uuid& id) {
        std::optional<Delta> found;
        quietly([&] {
            if (auto r = registry->get(id)) found.emplace(*r);
        });
        return found;
    }

    std::vector<Delta> all() {
        std::vector<Delta> out;
        quietly([&] { registry->for_each([&](const Delta& d) { out.push_back(d); }); });
        return out;
    }

    test::TempDir dir;
    std::unique_ptr<murkdb::MurkDB> store;
    std::unique_ptr<DeltaRegistry> registry;
};

TEST_F(DeltaRegistryTest, StoredDeltaIsFoundByItsIdentity) {
    // The 67 bytes are the 52-byte fixed part of a Delta plus "/a", "/b", "http", "alpha" and "/b"
    // (2+2+4+5+2).
    const Delta delta(idOf(1), 4, "/a", "/b", "http", "alpha", "/b", 2);
    std::vector<std::string> log = captureLog([&] { registry->store(delta); });
    EXPECT_EQ(store->count(), 1u);
    const std::string idText = delta.getIdString();
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[Delta] Serialized delta " + idText + " (67 bytes)",
                       "[DeltaRegistry] Stored delta " + idText + " (index=4)",
                   }));

    std::optional<Delta> found;
    log = captureLog([&] {
        if (auto r = registry->get(delta.id)) found.emplace(*r);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, delta);
    // A lookup prints two lines; only the second is checked here, and it names the identity and
    // the stored index.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "[DeltaRegistry] Lookup " + idText + " -> found (index=4)");
}

TEST_F(DeltaRegistryTest, UnknownIdentityIsNotFound) {
    put(Delta(idOf(1), 1, "", "/", "http", "h", "/", 0));
    bool found = true;
    const auto log = captureLog([&] { found = registry->get(idOf(2)).has_value(); });
    EXPECT_FALSE(found);
    EXPECT_EQ(log,
              std::vector<std::string>{"[DeltaRegistry] Lookup " +
                                       Identifiable::uuid_to_string(idOf(2)) + " -> not found"});
}

// All three records stay in the store, as the count after reopening shows. A lookup returns the
// copy stored last (index 2, uri "/new") both before and after the reload.
TEST_F(DeltaRegistryTest, NewestCopyOfAnIdentityWinsAlsoAfterReload) {
    put(Delta(idOf(1), 1, "", "/old", "http", "h", "/old", 0));
    put(Delta(idOf(2), 1, "", "/other", "http", "h", "/other", 0));
    put(Delta(idOf(1), 2, "/old", "/new", "http", "h", "/new", 1));
    EXPECT_EQ(lookup(idOf(1))->index, 2u);
    reopen();
    EXPECT_EQ(store->count(), 3u);
    EXPECT_EQ(lookup(idOf(1))->uri, "/new");
    EXPECT_EQ(lookup(idOf(2))->uri, "/other");
}

// second was stored after first and is visited ahead of it after reloading.
TEST_F(DeltaRegistryTest, ForEachVisitsNewestFirstAndLogsEachVisit) {
    const Delta first(idOf(1), 1, "", "/1", "http", "h", "/1", 0);
    const Delta second(idOf(2), 7, "", "/2", "http", "h", "/2", 0);
    put(first);
    put(second);
    reopen();
    EXPECT_EQ(all(), (std::vector<Delta>{second, first}));

    const auto log = captureLog([&] { registry->for_each([](const Delta&) {}); });
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "[DeltaRegistry] for_each: visiting delta " + second.getIdString() +
                            " (index=7)"),
              log.end());
}

TEST_F(DeltaRegistryTest, EmptyStoreVisitsNothingAndLogsNothing) {
    int calls = 0;
    const auto log = captureLog([&] { registry->for_each([&](const Delta&) { ++calls; }); });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.empty());
}

// Records of 20, 31 and 0 bytes are passed over by both lookup and for_each, even the 20-byte one
// whose first 16 bytes equal idOf(1), so only the real delta comes back.
TEST_F(DeltaRegistryTest, ShortRecordsAreSkipped) {
    const Delta delta(idOf(1), 1, "", "/", "http", "h", "/", 0);
    store->insert(Bytes(20, 0x01));  // starts with the identity looked up
    put(delta);
    store->insert(Bytes(31, 0x01));
    store->insert(Bytes());
    EXPECT_EQ(lookup(idOf(1)), delta);
    EXPECT_EQ(all(), std::vector<Delta>{delta});
}

// A 40-byte record is not skipped, but it is shorter than the 44 bytes Delta::deserialize needs. A
// lookup of idOf(2) leaves it undecoded because its leading bytes match only idOf(1). A lookup of
// idOf(1) and for_each both decode it and pass on the decoder's error.
TEST_F(DeltaRegistryTest, MalformedRecordOfDeltaSizeRaisesTheDecoderError) {
    store->insert(Bytes(40, 0x01));
    EXPECT_FALSE(lookup(idOf(2))) << "a malformed record with another identity is not decoded";
    try {
        lookup(idOf(1));
        ADD_FAILURE() << "lookup did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Delta::deserialize: insufficient data");
    }
    try {
        all();
        ADD_FAILURE() << "for_each did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Delta::deserialize: insufficient data");
    }
}

}  // namespace
}  // namespace kvon
