/*
 * Checks the printed form of dump_db: newest record first, a 16-byte record as a UUID, other
 * records as hex bytes each followed by a space, and an empty record as 0 bytes.
 */
#include "daemon/store_dump.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvon {
namespace {

TEST(StoreDump, UuidsHexDumpsAndEmptyRecords) {
    test::TempDir dir;
    testing::internal::CaptureStdout();
    {
        murkdb::MurkDB store(dir.file("s.db"));
        store.insert(Bytes{});
        store.insert(Bytes{0x0A, 0xFF, 0x00});
        store.insert(Bytes(16, 0xAB));
        // Discards what opening and inserting printed, so only the output of dump_db is compared.
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        dump_db("Things", store);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "──── Things (3 records) ────\n"
                  "  [id=3] UUID: abababab-abab-abab-abab-abababababab\n"
                  "  [id=2] 3 bytes: 0A FF 00 \n"
                  "  [id=1] 0 bytes: \n"
                  "──────────────────────────────────\n");
        // Captures again so the store's output at the end of this scope is swallowed by the last
        // GetCapturedStdout.
        testing::internal::CaptureStdout();
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace kvon
