/*
 * Checks how IdentityRegistry takes its node id from a MurkDB store. A fresh store gets a new
 * version-4 UUID saved as record 1, and later runs load that record. A store lacking record 1
 * leaves the id all zero. A wrong-length record aborts construction.
 */
#include "core/identity_registry.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "support/temp_dir.h"

namespace kvon {
namespace {

TEST(IdentityRegistry, FirstStartCreatesAndPersistsAVersion4Uuid) {
    test::TempDir dir;
    const std::string path = dir.file("Identities.db");
    std::string nodeId;
    {
        murkdb::MurkDB db(path);
        testing::internal::CaptureStdout();
        IdentityRegistry registry(db);
        const std::string out = testing::internal::GetCapturedStdout();
        nodeId = registry.getNodeIDString();
        EXPECT_EQ(out, "[MurkDB] Saved 1 records to '" + path +
                           "'.\n[IdentityRegistry] Generated new nodeID: " + nodeId + "\n");
        EXPECT_EQ(nodeId[14], '4');
        const std::string file = test::readFile(path);
        // The 48 bytes are four little-endian 64-bit words (next id, record count, record id,
        // record length 16), followed by the 16 UUID bytes.
        ASSERT_EQ(file.size(), 48u);
        const Bytes bytes(file.begin(), file.end());
        EXPECT_EQ(DecodeFixed64(&bytes[0]), 2u);   // nextId
        EXPECT_EQ(DecodeFixed64(&bytes[8]), 1u);   // record count
        EXPECT_EQ(DecodeFixed64(&bytes[16]), 1u);  // record id
        EXPECT_EQ(DecodeFixed64(&bytes[24]), 16u);
        EXPECT_EQ(Identifiable::uuid_to_string(
                      Identifiable::uuid_from_bytes(Bytes(bytes.begin() + 32, bytes.end()))),
                  nodeId);
    }
    murkdb::MurkDB db(path);
    testing::internal::CaptureStdout();
    IdentityRegistry again(db);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[IdentityRegistry] Loaded nodeID: " + nodeId + "\n")
        << "a loaded identity writes nothing";
    EXPECT_EQ(again.getNodeIDString(), nodeId);
}

TEST(IdentityRegistry, StoreWithoutRecordOneLeavesTheIdentityZero) {
    test::TempDir dir;
    murkdb::MurkDB db(dir.file("Identities.db"));
    // Inserting and removing one record makes the next insert take id 2. The store is therefore
    // not empty, yet it holds no record 1.
    db.insert(Bytes(16, 1));
    ASSERT_TRUE(db.remove(1));
    db.insert(Bytes(16, 2));  // id 2
    testing::internal::CaptureStdout();
    IdentityRegistry registry(db);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(registry.getNodeIDString(), "00000000-0000-0000-0000-000000000000");
}

TEST(IdentityRegistry, MalformedRecordOneFailsConstruction) {
    test::TempDir dir;
    murkdb::MurkDB db(dir.file("Identities.db"));
    // The 15-byte record takes id 1 and reaches uuid_from_bytes, whose length check escapes the
    // constructor.
    db.insert(Bytes(15, 1));
    try {
        IdentityRegistry registry(db);
        FAIL() << "accepted a 15-byte identity";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "UUID bytes must be exactly 16 bytes");
    }
}

}  // namespace
}  // namespace kvon
