/*
 * Checks the byte encoders and ByteReader. Fixed-width integers round-trip in little- and
 * big-endian order at known offsets, and length prefixes are four-byte counts. Reads that find too
 * few bytes fail without consuming or wrapping.
 */
#include "core/coding.h"

#include <gtest/gtest.h>

#include <limits>

namespace kvon {
namespace {

TEST(Coding, FixedWidthIntegersAreLittleEndian) {
    Bytes out;
    PutFixed8(&out, 0xAB);
    PutFixed16(&out, 0x0102);
    PutFixed32(&out, 0x01020304);
    PutFixed64(&out, 0x0102030405060708ULL);
    // Each value is written low byte first, so 0x0102 becomes 02 01. The decode offsets 1, 3 and 7
    // are the summed widths of the values before each one.
    EXPECT_EQ(out, (Bytes{0xAB, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04,
                          0x03, 0x02, 0x01}));
    EXPECT_EQ(DecodeFixed16(out.data() + 1), 0x0102);
    EXPECT_EQ(DecodeFixed32(out.data() + 3), 0x01020304u);
    EXPECT_EQ(DecodeFixed64(out.data() + 7), 0x0102030405060708ULL);
}

TEST(Coding, BigEndianVariantsForLinkHeaders) {
    Bytes out;
    PutFixed32BE(&out, 0x01020304);
    PutFixed64BE(&out, 1);
    PutFixed16BE(&out, 0xABCD);
    // Big-endian puts the high byte first. The 64-bit 1 fills offsets 4 to 11, so 0xABCD starts at
    // 12.
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0xAB, 0xCD}));
    EXPECT_EQ(DecodeFixed32BE(out.data()), 0x01020304u);
    EXPECT_EQ(DecodeFixed64BE(out.data() + 4), 1u);
    EXPECT_EQ(DecodeFixed16BE(out.data() + 12), 0xABCD);
    ByteReader r(ByteView(out).subspan(12));
    uint16_t value = 0;
    EXPECT_TRUE(r.ReadFixed16BE(&value));
    EXPECT_EQ(value, 0xABCD);
    EXPECT_FALSE(r.ReadFixed16BE(&value));
}

TEST(Coding, LengthPrefixedString) {
    Bytes out;
    PutLengthPrefixed32(&out, std::string_view("a\0b", 3));
    // The length counts the embedded NUL, since the string_view carries an explicit size of 3.
    EXPECT_EQ(out, (Bytes{3, 0, 0, 0, 'a', 0, 'b'}));
}

TEST(ByteReader, ReadsInOrderAndStopsAtTheEnd) {
    const Bytes in{1, 2, 0, 3, 0, 0, 0, 'x', 'y'};
    ByteReader r(in);
    uint8_t a;
    uint16_t b;
    uint32_t c;
    std::string s;
    ASSERT_TRUE(r.ReadFixed8(&a));
    ASSERT_TRUE(r.ReadFixed16(&b));
    ASSERT_TRUE(r.ReadFixed32(&c));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3u);
    EXPECT_FALSE(r.ReadString(3, &s)) << "only two bytes remain";
    EXPECT_EQ(r.remaining(), 2u) << "a failed read consumes nothing";
    ASSERT_TRUE(r.ReadString(2, &s));
    EXPECT_EQ(s, "xy");
    uint64_t d;
    EXPECT_FALSE(r.ReadFixed64(&d));
    EXPECT_TRUE(r.empty());
}

TEST(ByteReader, HugeLengthsNeitherWrapNorAllocate) {
    const Bytes in{1, 2, 3};
    ByteReader r(in);
    ByteView view;
    Bytes copy;
    // Lengths near the 64-bit maximum must be refused rather than added to the position. All three
    // bytes are still unread afterwards, as the Skip(1) check shows.
    EXPECT_FALSE(r.ReadBytes(std::numeric_limits<uint64_t>::max(), &view));
    EXPECT_FALSE(r.ReadBytes(std::numeric_limits<uint64_t>::max() - 1, &copy));
    EXPECT_FALSE(r.Skip(std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(r.Skip(1));
    EXPECT_EQ(r.Rest().size(), 2u);
}

TEST(Coding, HexDumpEndsEveryByteWithABlank) {
    EXPECT_EQ(HexDump(Bytes{0x0A, 0xFF, 0x00}), "0A FF 00 ");
    EXPECT_EQ(HexDump(Bytes{}), "");
}

}  // namespace
}  // namespace kvon
