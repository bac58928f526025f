/*
 * Pins down the IncrementalDelta byte form: a 26-byte head (state id, base and next version as 8
 * bytes each, then a 2-byte status), a length-prefixed content type, a 4-byte entry count, and
 * that many length-prefixed key/value pairs, all little-endian. With no content type and no
 * entries the form is 34 bytes. The tests cover the exact bytes, entry order, round trips,
 * repeated keys, the creation line, the message for every prefix, and bad lengths and counts.
 */
#include "sync/incremental_delta.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sync/byte_form_cases.h"
#include "sync/log_capture.h"

namespace kvon {
namespace {

using test::bytesOf;
using test::captureLog;
using test::concat;
using test::fromHex;
using test::quietly;

// Builds the delta inside quietly so that its creation line stays out of the output.
IncrementalDelta make(uint64_t stateId, uint64_t base, uint64_t next, uint16_t status,
                      std::string contentType, ItemMap entries) {
    std::optional<IncrementalDelta> out;
    quietly([&] {
        out.emplace(stateId, base, next, status, std::move(contentType), std::move(entries));
    });
    return *out;
}

const auto encode = test::encodeQuietly<IncrementalDelta>;

const auto decode = test::decodeQuietly<IncrementalDelta>;

const auto decodeError = test::decodeError<IncrementalDelta>;

// kHead is the 26-byte head for state 202 (CA), base 4, next 5 and status 200 (C8 00). kLine3Form
// adds a 10-byte content type and one entry: 26+4+10+4+4+6+4+1 = 59.
const Bytes kHead =
    fromHex("CA 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  05 00 00 00 00 00 00 00  C8 00");
const Bytes kLine3Form = concat({kHead, fromHex("0A 00 00 00"), bytesOf("text/plain"),
                                 fromHex("01 00 00 00  06 00 00 00"), bytesOf("line:3"),
                                 fromHex("01 00 00 00"), bytesOf("x")});

std::string at(const char* fault) {
    return std::string("IncrementalDelta::deserialize: ") + fault;
}

TEST(IncrementalDeltaTest, WorkedExampleIs59Bytes) {
    const IncrementalDelta delta = make(202, 4, 5, 200, "text/plain", {{"line:3", "x"}});
    ASSERT_EQ(kLine3Form.size(), 59u);
    Bytes form;
    const auto log = captureLog([&] { form = delta.serialize(); });
    EXPECT_EQ(form, kLine3Form);
    EXPECT_EQ(log, std::vector<std::string>{
                       "[IncrementalDelta] Serialized incremental delta (59 bytes)"});
    EXPECT_EQ(decode(kLine3Form), delta);
    // Bytes after the last entry are ignored.
    EXPECT_EQ(decode(concat({kLine3Form, fromHex("00 11 22")})), delta);
}

// Keys are compared byte by byte, so "line:10" comes before "line:2" because '1' sorts before '2'.
// Offset 30 skips the 26-byte head and the empty content type's 4-byte length.
TEST(IncrementalDeltaTest, EntriesAreWrittenInByteWiseKeyOrder) {
    const Bytes form = encode(make(1, 1, 2, 200, "", {{"line:2", "b"}, {"line:10", "a"}}));
    const Bytes entries = concat({fromHex("02 00 00 00  07 00 00 00"), bytesOf("line:10"),
                                  fromHex("01 00 00 00"), bytesOf("a"), fromHex("06 00 00 00"),
                                  bytesOf("line:2"), fromHex("01 00 00 00"), bytesOf("b")});
    EXPECT_EQ(Bytes(form.begin() + 30, form.end()), entries);
}

TEST(IncrementalDeltaTest, RoundTripsKeepEveryField) {
    const std::vector<IncrementalDelta> cases = {
        make(0, 0, 0, 0, "", {}),
        make(UINT64_MAX, 3, UINT64_MAX, 65535, "text/html; charset=utf-8",
             {{"line:0", ""}, {"line:1", std::string("\0\r\n", 3)}, {"", "empty key"}}),
    };
    // 34 = 26-byte head + a zero content-type length + a zero entry count.
    EXPECT_EQ(encode(cases[0]).size(), 34u);
    for (const auto& delta : cases) EXPECT_EQ(decode(encode(delta)), delta);
}

// Two entries both keyed "k" decode to a single map entry that holds the second value, "2".
TEST(IncrementalDeltaTest, RepeatedKeyKeepsTheLaterValue) {
    const Bytes entry = concat({fromHex("01 00 00 00"), bytesOf("k"), fromHex("01 00 00 00")});
    const Bytes form = concat(
        {kHead, fromHex("00 00 00 00  02 00 00 00"), entry, bytesOf("1"), entry, bytesOf("2")});
    EXPECT_EQ(decode(form).entries, (ItemMap{{"k", "2"}}));
}

TEST(IncrementalDeltaTest, ConstructionLogsItsCounts) {
    const auto log = captureLog([] {
        IncrementalDelta(202, 4, 5, 200, "", {{"a", "b"}, {"c", ""}});
    });
    EXPECT_EQ(log, std::vector<std::string>{"[IncrementalDelta] Created incremental delta for "
                                            "StateID=202 (base=4 -> new=5, 2 entries)"});
}

// The first field covers the head and the content-type length (30 bytes), but 34 bytes are
// required, so cuts at 30 to 33 also give "insufficient data". A missing key length reports "key
// overflow" and a missing value length reports "val overflow". A cut at 50 ends inside the key
// bytes (48 to 53) and gives "key data overflow".
TEST(IncrementalDeltaTest, EveryPrefixOfAValidFormFailsWithTheFieldItEndsIn) {
    const std::vector<test::FieldCut> layout = {
        {30, at("insufficient data")},  {10, at("contentType overflow")},
        {4, at("missing entry count")}, {4, at("key overflow")},
        {6, at("key data overflow")},   {4, at("val overflow")},
        {1, at("val data overflow")},
    };
    for (size_t n = 0; n < kLine3Form.size(); ++n) {
        const auto expected = test::expectedForPrefix(layout, n, 34, at("insufficient data"));
        EXPECT_EQ(decodeError(test::prefix(kLine3Form, n)), expected.value_or("(decoded)"))
            << "first " << n << " bytes";
    }
}

// "count 2^32-1, no entries" shows that the count is not checked against the size in advance;
// decoding fails at the first missing entry. "count cut" is exactly 34 bytes (26+4+2+2), so it
// passes the minimum yet lacks two bytes of the count.
TEST(IncrementalDeltaTest, MalformedLengthsAndCountsFailWithTheirMessage) {
    const Bytes noType = concat({kHead, fromHex("00 00 00 00")});
    const Bytes oneEntry =
        concat({fromHex("06 00 00 00"), bytesOf("line:3"), fromHex("01 00 00 00"), bytesOf("x")});
    test::expectRefusals<IncrementalDelta>({
        {"33 bytes", Bytes(33, 0), at("insufficient data")},
        {"C=2^32-1", concat({kHead, fromHex("FF FF FF FF  00 00 00 00")}),
         at("contentType overflow")},
        {"count 2, one entry", concat({noType, fromHex("02 00 00 00"), oneEntry}),
         at("key overflow")},
        {"count 2^32-1, no entries", concat({noType, fromHex("FF FF FF FF")}), at("key overflow")},
        {"K=2^32-1", concat({noType, fromHex("01 00 00 00  FF FF FF FF  00")}),
         at("key data overflow")},
        {"V=2^32-1", concat({noType, fromHex("01 00 00 00  00 00 00 00  FF FF FF FF  00")}),
         at("val data overflow")},
        {"count cut", concat({kHead, fromHex("02 00 00 00"), bytesOf("ab"), fromHex("00 00")}),
         at("missing entry count")},
    });
}

TEST(IncrementalDeltaTest, SchemaIsIncrementalDeltaVersion1) {
    const Schema schema = make(0, 0, 0, 0, "", {}).getSchema();
    EXPECT_EQ(schema.name, "IncrementalDelta");
    EXPECT_EQ(schema.version, 1u);
}

}  // namespace
}  // namespace kvon
