/*
 * Pins down the Delta byte form: a 16-byte identity, an 8-byte index, five strings (oldValue,
 * newValue, protocol, url, uri) each after a 4-byte length, then an 8-byte cached version, all
 * little-endian, which gives 52 bytes plus the string lengths. The tests check the exact bytes,
 * round trips, a missing or partial cached version reading as zero, the message for every cut and
 * bad length, the debug lines, fresh version-4 identities, the schema, and the 32-bit length
 * check.
 */
#include "sync/delta.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

#include "sync/byte_form_cases.h"
#include "sync/length_field.h"
#include "sync/log_capture.h"

namespace kvon {
namespace {

using test::bytesOf;
using test::captureLog;
using test::concat;
using test::fromHex;
using test::quietly;

// Byte 6 is 0x46, whose high four bits are 4, so kId carries the version-4 mark. kIdText is the
// same 16 bytes in the hyphenated form the log lines use.
const Uuid kId = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const std::string kIdText = "00112233-4455-4677-8899-aabbccddeeff";

const auto decode = test::decodeQuietly<Delta>;
const auto encode = test::encodeQuietly<Delta>;
const auto decodeError = test::decodeError<Delta>;

// 61 = 52 fixed bytes + 0 ("") + 2 ("/a") + 4 ("http") + 1 ("h") + 2 ("/a"). Index 1 is 01
// followed by seven zero bytes.
TEST(DeltaTest, WorkedExampleIs61Bytes) {
    const Delta delta(kId, 1, "", "/a", "http", "h", "/a", 7);
    const Bytes expected =
        concat({Bytes(kId.begin(), kId.end()),
                fromHex("01 00 00 00 00 00 00 00  00 00 00 00  02 00 00 00"), bytesOf("/a"),
                fromHex("04 00 00 00"), bytesOf("http"), fromHex("01 00 00 00"), bytesOf("h"),
                fromHex("02 00 00 00"), bytesOf("/a"), fromHex("07 00 00 00 00 00 00 00")});
    ASSERT_EQ(expected.size(), 61u);
    EXPECT_EQ(encode(delta), expected);
    EXPECT_EQ(decode(expected), delta);
}

TEST(DeltaTest, RoundTripsKeepEveryField) {
    // The all-empty delta is the 52-byte floor. The third case puts NUL, CR, LF and 0xFF inside
    // strings, showing that lengths, not terminators, bound each field.
    const std::vector<Delta> cases = {
        Delta(kId, 0, "", "", "", "", "", 0),  // 52 bytes
        Delta(kId, std::numeric_limits<uint64_t>::max(), "/old", "/new", "https", "example.org",
              "/new", std::numeric_limits<uint64_t>::max()),
        Delta(kId, 3, std::string("a\0b", 3), std::string("\0", 1), "http", "h\xff", "/\r\n", 2),
    };
    for (const Delta& delta : cases) {
        const Bytes form = encode(delta);
        EXPECT_EQ(form.size(), 52 + delta.oldValue.size() + delta.newValue.size() +
                                   delta.protocol.size() + delta.url.size() + delta.uri.size());
        EXPECT_EQ(decode(form), delta);
    }
}

// Dropping 8-trailer bytes leaves 0 to 7 bytes of the cached version. Each such form still
// decodes, with cachedVersion 0 and the other fields intact.
TEST(DeltaTest, MissingOrPartialCachedVersionReadsAsZero) {
    const Delta delta(kId, 5, "/p", "/q", "http", "host", "/q", 9);
    const Bytes form = encode(delta);
    for (size_t trailer = 0; trailer < 8; ++trailer) {
        const Delta decoded = decode(test::prefix(form, form.size() - 8 + trailer));
        EXPECT_EQ(decoded.cachedVersion, 0u) << trailer << " trailer bytes";
        EXPECT_EQ(decoded.uri, "/q");
        EXPECT_EQ(decoded.id, kId);
    }
    Bytes longer = form;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(decode(longer), delta) << "bytes after the cached version are ignored";
}

// The form is 52+29+5+4+11+5 = 106 bytes. A cut at 50 ends inside oldValue (bytes 28 to 56) and
// gives "oldValue overflow". A cut at 40 also reaches into oldValue, but it is under the 44-byte
// minimum, so it gives "insufficient data".
TEST(DeltaTest, EveryPrefixOfAValidFormFailsWithTheFieldItEndsIn) {
    const Delta delta(kId, 9, "/previous/page/of/the/session", "/next", "http", "example.org",
                      "/next", 3);
    const Bytes form = encode(delta);
    auto at = [](const char* fault) { return std::string("Delta::deserialize: ") + fault; };
    const std::vector<test::FieldCut> layout = {
        {16 + 8 + 4, at("insufficient data")},
        {delta.oldValue.size(), at("oldValue overflow")},
        {4, at("missing newLen")},
        {delta.newValue.size(), at("newValue overflow")},
        {4, at("missing protoLen")},
        {delta.protocol.size(), at("protocol overflow")},
        {4, at("missing urlLen")},
        {delta.url.size(), at("url overflow")},
        {4, at("missing uriLen")},
        {delta.uri.size(), at("uri overflow")},
        {8, std::nullopt},
    };
    std::set<std::string> seen;
    for (size_t n = 0; n < form.size(); ++n) {
        // 44 = 16 identity + 8 index + five 4-byte lengths, which is the smallest form: every
        // string empty and no cached version.
        const auto expected = test::expectedForPrefix(layout, n, 44, at("insufficient data"));
        const std::string got = decodeError(test::prefix(form, n));
        EXPECT_EQ(got, expected.value_or("(decoded)")) << "first " << n << " bytes";
        seen.insert(got);
    }
    // Ten distinct error messages, plus "(decoded)" from the cuts inside the cached version.
    EXPECT_EQ(seen.size(), 11u) << "every message and the short trailer are reached";
}

// head is the 24-byte identity and index. Each 2^32-1 case is padded to at least 44 bytes, so the
// minimum check passes and the refusal comes from the length check itself. The 100-byte oldValue
// case totals 24+4+32 = 60 bytes.
TEST(DeltaTest, MalformedLengthsFailWithoutReadingPastTheEnd) {
    const Bytes head = concat({Bytes(16, 0xAB), fromHex("01 00 00 00 00 00 00 00")});
    auto withFields = [&](std::initializer_list<Bytes> fields) {
        return concat({head, concat(fields)});
    };
    const Bytes empty4 = fromHex("00 00 00 00");
    const Bytes huge = fromHex("FF FF FF FF");
    test::expectRefusals<Delta>({
        {"43 bytes", Bytes(43, 0xFF), "Delta::deserialize: insufficient data"},
        {"oldValue length 100 in 60 bytes", withFields({fromHex("64 00 00 00"), Bytes(32, 'x')}),
         "Delta::deserialize: oldValue overflow"},
        {"oldValue length 2^32-1", withFields({huge, Bytes(40, 0)}),
         "Delta::deserialize: oldValue overflow"},
        {"newValue length 2^32-1", withFields({empty4, huge, Bytes(16, 0)}),
         "Delta::deserialize: newValue overflow"},
        {"protocol length 2^32-1", withFields({empty4, empty4, huge, Bytes(16, 0)}),
         "Delta::deserialize: protocol overflow"},
        {"url length 2^32-1", withFields({empty4, empty4, empty4, huge, Bytes(16, 0)}),
         "Delta::deserialize: url overflow"},
        {"uri length 2^32-1", withFields({empty4, empty4, empty4, empty4, huge, Bytes(16, 0)}),
         "Delta::deserialize: uri overflow"},
        {"ends right after oldValue", withFields({fromHex("10 00 00 00"), Bytes(16, 'o')}),
         "Delta::deserialize: missing newLen"},
    });
}

// Only the constructor that makes its own identity prints a creation line; the one given kId
// prints nothing. Serializing and decoding each print one line naming the identity.
TEST(DeltaTest, LogsCreationSerializationAndDecoding) {
    std::optional<Delta> fresh;
    auto log = captureLog([&] { fresh.emplace(1, "", "/a", "http", "h", "/a", 7); });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "[Delta] Created delta " + fresh->getIdString() +
                          " index=1 old=\"\" new=\"/a\" proto=\"http\" url=\"h\" uri=\"/a\" cv=7");

    const Delta known(kId, 1, "", "/a", "http", "h", "/a", 7);
    Bytes form;
    log = captureLog([&] { form = known.serialize(); });
    EXPECT_EQ(log, std::vector<std::string>{"[Delta] Serialized delta " + kIdText + " (61 bytes)"});
    log = captureLog([&] { Delta::deserialize(form); });
    EXPECT_EQ(log, std::vector<std::string>{"[Delta] Deserialized delta " + kIdText +
                                            " index=1 proto=\"http\" url=\"h\" uri=\"/a\""});
    log = captureLog([&] { Delta copy(kId, 1, "", "", "", "", "", 0); });
    EXPECT_TRUE(log.empty()) << "a delta with a given identity is built silently";
}

TEST(DeltaTest, FreshDeltasGetDistinctVersion4Identities) {
    std::optional<Delta> a, b;
    quietly([&] {
        a.emplace(1, "", "/", "http", "h", "/", 0);
        b.emplace(1, "", "/", "http", "h", "/", 0);
    });
    EXPECT_NE(a->id, b->id);
    // The high four bits of byte 6 are the identity's version field.
    EXPECT_EQ(a->id[6] >> 4, 4);
}

TEST(DeltaTest, SchemaIsDeltaVersion1) {
    const Delta delta(kId, 0, "", "", "", "", "", 0);
    EXPECT_EQ(delta.getSchema().name, "Delta");
    EXPECT_EQ(delta.getSchema().version, 1u);
}

// 0xFFFFFFFF is the largest length that passes. 2^32 throws std::length_error, and its message
// starts with the given owner and names the value.
TEST(LengthFieldTest, LengthsBeyond32BitsAreRefused) {
    EXPECT_EQ(CheckedLength32(0xFFFFFFFFull, "owner"), 0xFFFFFFFFu);
    EXPECT_THROW(CheckedLength32(0x100000000ull, "owner"), std::length_error);
    try {
        CheckedLength32(0x100000000ull, "Delta::serialize");
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Delta::serialize: 4294967296 does not fit a 32-bit length field");
    }
}

}  // namespace
}  // namespace kvon
