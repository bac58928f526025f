/*
 * Pins down the ResponseDelta byte form and the frames built on it. The form is an 8-byte state
 * id, a 2-byte status, a 4-byte length and the content type, then a 4-byte length and the body,
 * all little-endian, which is 18 bytes when both strings are empty; bytes after the body are
 * ignored. A frame is one type byte (Full 1, Incremental 2, NoChange 3) followed by a
 * ResponseDelta form, an IncrementalDelta form, or a 16-byte no-change body holding two 8-byte
 * numbers.
 */
#include "sync/response_delta.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sync/byte_form_cases.h"
#include "sync/log_capture.h"
#include "sync/response_frame.h"

namespace kvon {
namespace {

using test::bytesOf;
using test::captureLog;
using test::concat;
using test::fromHex;
using test::quietly;

ResponseDelta make(uint64_t stateId, uint16_t status, std::string contentType, std::string body) {
    std::optional<ResponseDelta> out;
    quietly([&] { out.emplace(stateId, status, std::move(contentType), std::move(body)); });
    return *out;
}

const auto encode = test::encodeQuietly<ResponseDelta>;

const auto decode = test::decodeQuietly<ResponseDelta>;

const auto decodeError = test::decodeError<ResponseDelta>;

// 30 = 8 state id + 2 status + 4 + 10 ("text/plain") + 4 + 2 ("hi"). CA is 202 and C8 00 is 200.
const Bytes kHiForm = concat({fromHex("CA 00 00 00 00 00 00 00  C8 00  0A 00 00 00"),
                              bytesOf("text/plain"), fromHex("02 00 00 00"), bytesOf("hi")});

TEST(ResponseDeltaTest, WorkedExampleIs30Bytes) {
    const ResponseDelta response = make(202, 200, "text/plain", "hi");
    ASSERT_EQ(kHiForm.size(), 30u);
    Bytes form;
    const auto log = captureLog([&] { form = response.serialize(); });
    EXPECT_EQ(form, kHiForm);
    EXPECT_EQ(log, std::vector<std::string>{"[ResponseDelta] Serialized response delta: wire=30 "
                                            "bytes, payload=2 bytes, overhead=28 bytes"});
    EXPECT_EQ(decode(kHiForm), response);
    EXPECT_EQ(decode(concat({kHiForm, fromHex("01 02 03")})), response)
        << "trailing bytes are ignored";
}

// "Upstream fetch failed" is 21 bytes, so 18+10+21 = 49. With zero numbers and empty strings, the
// whole form is 18 zero bytes.
TEST(ResponseDeltaTest, UpstreamFailureIs49BytesAndEmptyIs18) {
    const ResponseDelta failure = make(7, 502, "text/plain", "Upstream fetch failed");
    EXPECT_EQ(encode(failure).size(), 49u);
    EXPECT_EQ(decode(encode(failure)), failure);
    const ResponseDelta empty = make(0, 0, "", "");
    EXPECT_EQ(encode(empty), Bytes(18, 0));
    EXPECT_EQ(decode(encode(empty)), empty);
    const ResponseDelta binary = make(UINT64_MAX, 65535, "a\0b", std::string("\0\xff\r\n", 4));
    EXPECT_EQ(decode(encode(binary)), binary);
}

// The decode line comes before the creation line, so decoding builds its result through the
// constructor that logs.
TEST(ResponseDeltaTest, DecodingLogsThenBuilds) {
    const auto log = captureLog([&] { ResponseDelta::deserialize(kHiForm); });
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "[ResponseDelta] Deserialized response delta StateID=202 status=200 body=2 "
                  "bytes",
                  "[ResponseDelta] Created response for StateID=202 (status=200, body=2 bytes)",
              }));
}

// Cuts of 14 to 17 bytes already hold the content-type length but are below the 18-byte minimum,
// so they still give "insufficient data". Cuts of 18 to 23 end in the type, 24 to 27 in the body
// length, and 28 or 29 in the body.
TEST(ResponseDeltaTest, EveryPrefixOfAValidFormFailsWithTheFieldItEndsIn) {
    auto at = [](const char* fault) { return std::string("ResponseDelta::deserialize: ") + fault; };
    const std::vector<test::FieldCut> layout = {
        {14, at("insufficient data")},
        {10, at("contentType overflow")},
        {4, at("missing bodyLen")},
        {2, at("body overflow")},
    };
    for (size_t n = 0; n < kHiForm.size(); ++n) {
        const auto expected = test::expectedForPrefix(layout, n, 18, at("insufficient data"));
        EXPECT_EQ(decodeError(test::prefix(kHiForm, n)), expected.value_or("(decoded)"))
            << "first " << n << " bytes";
    }
}

// "18 bytes, C=5" leaves 4 bytes for a 5-byte type. "C=1" leaves the type's byte but only 3 of the
// 4 body-length bytes. "B one too large" claims 3 body bytes where only 2 remain.
TEST(ResponseDeltaTest, MalformedLengthsFailWithTheirMessage) {
    const Bytes head = fromHex("CA 00 00 00 00 00 00 00  C8 00");
    test::expectRefusals<ResponseDelta>({
        {"17 bytes", Bytes(17, 0), "ResponseDelta::deserialize: insufficient data"},
        {"18 bytes, C=5", concat({head, fromHex("05 00 00 00 00 00 00 00")}),
         "ResponseDelta::deserialize: contentType overflow"},
        {"18 bytes, C=1", concat({head, fromHex("01 00 00 00 00 00 00 00")}),
         "ResponseDelta::deserialize: missing bodyLen"},
        {"C=2^32-1", concat({head, fromHex("FF FF FF FF"), Bytes(40, 0)}),
         "ResponseDelta::deserialize: contentType overflow"},
        {"B one too large", concat({head, fromHex("00 00 00 00  03 00 00 00"), bytesOf("hi")}),
         "ResponseDelta::deserialize: body overflow"},
        {"B=2^32-1", concat({head, fromHex("00 00 00 00  FF FF FF FF"), Bytes(40, 0)}),
         "ResponseDelta::deserialize: body overflow"},
    });
}

TEST(ResponseDeltaTest, SchemaIsResponseDeltaVersion1) {
    const Schema schema = make(0, 0, "", "").getSchema();
    EXPECT_EQ(schema.name, "ResponseDelta");
    EXPECT_EQ(schema.version, 1u);
}

// Type byte 3 is followed by 202 and 5, each as 8 little-endian bytes. readNoChangeBody is given
// only the part after the type byte.
TEST(ResponseFrameTest, NoChangeFrameIs17Bytes) {
    const Bytes frame = makeNoChangeFrame({202, 5});
    EXPECT_EQ(frame, fromHex("03 CA 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00"));
    const ByteView body = ByteView(frame).subspan(1);
    EXPECT_EQ(readNoChangeBody(body), (NoChangeNotice{202, 5}));
}

// Bodies of 0 to 15 bytes give an empty result rather than an exception.
TEST(ResponseFrameTest, NoChangeBodyNeedsSixteenBytes) {
    const Bytes body = fromHex("CA 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 EE");
    EXPECT_EQ(readNoChangeBody(body), (NoChangeNotice{202, 5})) << "extra bytes are ignored";
    for (size_t n = 0; n < 16; ++n) {
        EXPECT_FALSE(readNoChangeBody(ByteView(body).first(n))) << n << " bytes";
    }
}

TEST(ResponseFrameTest, FullAndIncrementalFramesLeadWithTheirTypeByte) {
    const ResponseDelta response = make(202, 200, "text/plain", "hi");
    Bytes full;
    quietly([&] { full = makeFullFrame(response); });
    // A full frame is 01 followed by exactly kHiForm, and an incremental frame is 02 followed by
    // the delta's own serialized form.
    EXPECT_EQ(full, concat({fromHex("01"), kHiForm}));

    std::optional<IncrementalDelta> delta;
    Bytes incremental, body;
    quietly([&] {
        delta.emplace(1, 2, 3, 200, "text/plain", ItemMap{{"line:0", "x"}});
        incremental = makeIncrementalFrame(*delta);
        body = delta->serialize();
    });
    EXPECT_EQ(incremental, concat({fromHex("02"), body}));
    EXPECT_EQ(static_cast<uint8_t>(ResponseType::Full), 1);
    EXPECT_EQ(static_cast<uint8_t>(ResponseType::Incremental), 2);
    EXPECT_EQ(static_cast<uint8_t>(ResponseType::NoChange), 3);
}

}  // namespace
}  // namespace kvon
