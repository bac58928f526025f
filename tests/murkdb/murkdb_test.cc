/*
 * Exercises the store's file round trip through its public calls. Opening a path either loads the
 * file or starts empty, and insert hands out ids from a counter that is kept in the file header.
 * Destruction or flush writes a header of next id and record count, followed by the records newest
 * first. Every open and close goes through stdout capture, because the store prints a line for
 * each load, save and problem, and the tests compare those lines exactly.
 */
#include "murkdb/murkdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace murkdb {
namespace {

using kvon::Bytes;
using kvon::test::readFile;
using kvon::test::TempDir;
using kvon::test::writeFile;

// Opens a store and returns what it printed.
std::string openCapturing(const std::string& path, std::unique_ptr<MurkDB>* out) {
    // Capture starts before construction so the load or create message, printed by the
    // constructor, lands in the returned string.
    testing::internal::CaptureStdout();
    *out = std::make_unique<MurkDB>(path);
    return testing::internal::GetCapturedStdout();
}

// Destroying the store is what saves it, so the returned text is its save report or error.
std::string closeCapturing(std::unique_ptr<MurkDB>& store) {
    testing::internal::CaptureStdout();
    store.reset();
    return testing::internal::GetCapturedStdout();
}

// Collects ids in for_each order, which is newest first: inserting ids 1 then 2 walks as 2, 1.
std::vector<uint64_t> walkIds(const MurkDB& store) {
    std::vector<uint64_t> ids;
    store.for_each([&](const Record& r) { ids.push_back(r.id); });
    return ids;
}

// File header: the id the next insert will get, then how many records follow.
std::string header(uint64_t nextId, uint64_t count) {
    Bytes b;
    kvon::PutFixed64(&b, nextId);
    kvon::PutFixed64(&b, count);
    return std::string(b.begin(), b.end());
}

// One stored record: id, byte length, then the raw bytes; an empty string gives length 0 and no
// payload.
std::string record(uint64_t id, const std::string& data) {
    Bytes b;
    kvon::PutFixed64(&b, id);
    kvon::PutFixed64(&b, data.size());
    return std::string(b.begin(), b.end()) + data;
}

TEST(MurkDB, NewStoreNumbersFromOneAndWritesTheExactFile) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    std::unique_ptr<MurkDB> store;
    EXPECT_EQ(openCapturing(path, &store),
              "[MurkDB] No existing file '" + path + "', creating new database.\n");
    EXPECT_FALSE(std::filesystem::exists(path)) << "no file before the first save";
    EXPECT_EQ(store->insert(Bytes{'A'}), 1u);
    EXPECT_EQ(store->insert(Bytes{'B', 'C'}), 2u);
    EXPECT_EQ(closeCapturing(store), "[MurkDB] Saved 2 records to '" + path + "'.\n");
    // Two inserts leave nextId 3, and record 2 is written before record 1 because saving follows
    // the newest-first order.
    EXPECT_EQ(readFile(path), header(3, 2) + record(2, "BC") + record(1, "A"));
}

TEST(MurkDB, NewestFirstOrderSurvivesSaveAndLoad) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    std::unique_ptr<MurkDB> store;
    openCapturing(path, &store);
    store->insert(Bytes{'A'});
    store->insert(Bytes{'B'});
    EXPECT_EQ(walkIds(*store), (std::vector<uint64_t>{2, 1}));
    closeCapturing(store);
    EXPECT_EQ(openCapturing(path, &store), "[MurkDB] Loaded 2 records from '" + path + "'.\n");
    EXPECT_EQ(walkIds(*store), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ(store->find(1)->data, Bytes{'A'});
    // nextId 3 was read back from the header, so numbering continues instead of restarting at 1.
    EXPECT_EQ(store->insert(Bytes{}), 3u);
    closeCapturing(store);
}

TEST(MurkDB, RemoveAndFind) {
    TempDir dir;
    std::unique_ptr<MurkDB> store;
    openCapturing(dir.file("s.db"), &store);
    store->insert(Bytes{1});
    store->insert(Bytes{2});
    store->insert(Bytes{3});
    EXPECT_FALSE(store->remove(9));
    EXPECT_TRUE(store->remove(2));
    EXPECT_FALSE(store->remove(2));
    EXPECT_EQ(store->count(), 2u);
    EXPECT_EQ(store->find(2), nullptr);
    EXPECT_EQ(walkIds(*store), (std::vector<uint64_t>{3, 1}));
    // With id 2 removed and 3 the highest live id, the counter still moves on to 4.
    EXPECT_EQ(store->insert(Bytes{}), 4u) << "ids are never reused";
    closeCapturing(store);
}

// A damaged file, the exact lines opening it must print, the records that survive, and the id the
// first insert then gets, which shows whether nextId came from the header.
struct DamagedFile {
    const char* name;
    std::string contents;
    std::string expectedLines;  // with {} standing for the path
    uint64_t records;
    uint64_t nextInsertId;
};

TEST(MurkDB, DamagedFilesLoadWhatIsComplete) {
    // Truncation cases keep every complete record before the first incomplete one. Twenty bytes of
    // the third record end inside its data, so two records load. A count of ~0 is cut short after
    // one record. A length of ~0-3 with three bytes left stops at record 0. A too-short header
    // instead starts empty with nextId 1 and prints no load line.
    const std::vector<DamagedFile> cases = {
        {"ten bytes", std::string(10, 'x'),
         "[MurkDB] Warning: corrupt header in '{}', starting empty.\n", 0, 1},
        {"ends inside the third record",
         header(4, 3) + record(1, "one") + record(2, "two") + record(3, "three").substr(0, 20),
         "[MurkDB] Warning: truncated file at record 2, loaded 2 records.\n"
         "[MurkDB] Loaded 2 records from '{}'.\n",
         2, 4},
        {"enormous record count", header(5, ~0ULL) + record(1, "x"),
         "[MurkDB] Warning: truncated file at record 1, loaded 1 records.\n"
         "[MurkDB] Loaded 1 records from '{}'.\n",
         1, 5},
        {"enormous record length", header(2, 1) + header(1, ~0ULL - 3) + "abc",
         "[MurkDB] Warning: truncated file at record 0, loaded 0 records.\n"
         "[MurkDB] Loaded 0 records from '{}'.\n",
         0, 2},
        {"nextId taken from the header", header(10, 3) + record(3, "c") + record(2, "b") + record(1, "a"),
         "[MurkDB] Loaded 3 records from '{}'.\n", 3, 10},
        {"empty store", header(1, 0), "[MurkDB] Loaded 0 records from '{}'.\n", 0, 1},
        {"bytes after the last record are ignored", header(2, 1) + record(1, "a") + "junk",
         "[MurkDB] Loaded 1 records from '{}'.\n", 1, 2},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("s.db");
        writeFile(path, c.contents);
        std::unique_ptr<MurkDB> store;
        std::string expected = c.expectedLines;
        // Replaces each {} placeholder with this case's temporary path.
        for (size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, path);
        EXPECT_EQ(openCapturing(path, &store), expected) << c.name;
        EXPECT_EQ(store->count(), c.records) << c.name;
        EXPECT_EQ(store->insert(Bytes{}), c.nextInsertId) << c.name;
        closeCapturing(store);
    }
}

TEST(MurkDB, ZeroLengthRecordSurvives) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    std::unique_ptr<MurkDB> store;
    openCapturing(path, &store);
    store->insert(Bytes{});
    closeCapturing(store);
    // An empty record still carries its id and a zero length, so nextId 2 and one record are
    // written.
    EXPECT_EQ(readFile(path), header(2, 1) + record(1, ""));
    openCapturing(path, &store);
    ASSERT_NE(store->find(1), nullptr);
    EXPECT_TRUE(store->find(1)->data.empty());
    closeCapturing(store);
}

TEST(MurkDB, SaveCreatesMissingDirectories) {
    TempDir dir;
    const std::string path = dir.file("a/b/s.db");
    std::unique_ptr<MurkDB> store;
    openCapturing(path, &store);
    store->insert(Bytes{1});
    EXPECT_EQ(closeCapturing(store), "[MurkDB] Saved 1 records to '" + path + "'.\n");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(MurkDB, MovedFromStoreWritesNothing) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    std::unique_ptr<MurkDB> source;
    openCapturing(path, &source);
    source->insert(Bytes{1});
    testing::internal::CaptureStdout();
    // The move takes the records and the duty to save. The emptied source prints nothing and
    // writes no file when destroyed, and only the target's close saves.
    auto target = std::make_unique<MurkDB>(std::move(*source));
    EXPECT_EQ(source->count(), 0u);
    source.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "moved-from store printed";
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(closeCapturing(target), "[MurkDB] Saved 1 records to '" + path + "'.\n");
}

TEST(MurkDB, MoveAssignmentSavesTheTargetFirst) {
    TempDir dir;
    std::unique_ptr<MurkDB> a, b;
    openCapturing(dir.file("a.db"), &a);
    openCapturing(dir.file("b.db"), &b);
    a->insert(Bytes{'a'});
    b->insert(Bytes{'b'});
    b->insert(Bytes{'b'});
    testing::internal::CaptureStdout();
    *a = std::move(*b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[MurkDB] Saved 1 records to '" + dir.file("a.db") + "'.\n");
    EXPECT_EQ(a->count(), 2u);
    EXPECT_EQ(a->getPath(), dir.file("b.db"));
    closeCapturing(a);
    closeCapturing(b);
}

TEST(MurkDB, UnwritableFileReportsAndKeepsMemory) {
    TempDir dir;
    // The path's parent is a regular file, so the write cannot succeed.
    const std::string path = dir.file("missing-parent-is-a-file/s.db");
    writeFile(dir.file("missing-parent-is-a-file"), "x");
    std::unique_ptr<MurkDB> store;
    openCapturing(path, &store);
    store->insert(Bytes{1});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(store->flush());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[MurkDB] Error: could not write '" + path + "'.\n");
    // A failed write leaves the in-memory records as they were.
    EXPECT_EQ(store->count(), 1u);
    EXPECT_EQ(closeCapturing(store), "[MurkDB] Error: could not write '" + path + "'.\n")
        << "a failing save in the destructor reports and returns";
}

TEST(MurkDB, LongChainIsReleasedWithoutRecursion) {
    TempDir dir;
    std::unique_ptr<MurkDB> store;
    openCapturing(dir.file("s.db"), &store);
    // The test passes only by not crashing while a million records are saved and released at
    // close.
    for (int i = 0; i < 1'000'000; ++i) store->insert(Bytes{});
    closeCapturing(store);
}

TEST(MurkDB, InitHelpersConstructInPlace) {
    TempDir dir;
    // Storage sized and aligned for one store. Each helper constructs a store in it, and the same
    // bytes are reused after the explicit destructor call.
    alignas(MurkDB) unsigned char storage[sizeof(MurkDB)];
    for (auto init : {ledger_init, identity_init, stateregistry_init}) {
        testing::internal::CaptureStdout();
        init(storage, dir.file("x.db"));
        // std::launder gives a usable pointer to the object just created inside the byte array.
        auto* store = std::launder(reinterpret_cast<MurkDB*>(storage));
        EXPECT_EQ(store->getPath(), dir.file("x.db"));
        // The array does not own the object, so the destructor is called by hand; its output is
        // swallowed by the capture.
        store->~MurkDB();
        testing::internal::GetCapturedStdout();
    }
}

}  // namespace
}  // namespace murkdb
