/*
 * Tests the byte layout and decoding of Message and its subclasses. Every message starts with a
 * 44-byte header: a 4-byte type, firstId and secondId of 16 bytes each, and an 8-byte timestamp.
 * Mutation, collapse and resync state add a 4-byte length and that many body bytes, the session
 * handshake adds a fixed 16-byte block with no length, and resync request and heartbeat are the
 * header alone. Further tests cover each decoder's error texts, tolerance of trailing bytes, the
 * counter that each new message draws its timestamp from, and schema names.
 */
#include "pairs/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pairs_fixture.h"

namespace kvon {
namespace {

using test::uuidOf;

// Distinct fill bytes, so a swapped firstId and secondId shows up in the comparisons.
const Uuid kFirst = uuidOf(0x11);
const Uuid kSecond = uuidOf(0x22);

// Reference header built with the same fixed-width encoders, compared byte for byte with
// serialize().
Bytes expectedHeader(uint32_t type, uint64_t timestamp) {
    Bytes out;
    PutFixed32(&out, type);
    out.insert(out.end(), kFirst.begin(), kFirst.end());
    out.insert(out.end(), kSecond.begin(), kSecond.end());
    PutFixed64(&out, timestamp);
    return out;
}

TEST(MessageTest, HeartbeatIsTheBare44ByteHeader) {
    HeartbeatMessage heartbeat(kFirst, kSecond);
    Bytes bytes = heartbeat.serialize();
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(bytes, expectedHeader(5, heartbeat.timestamp));
    // Type 5 is written with its low byte first.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x05, 0x00, 0x00, 0x00}));
}

TEST(MessageTest, EmptyMutationIs48BytesAndRoundTrips) {
    MutationMessage mutation(kFirst, kSecond, {});
    Bytes bytes = mutation.serialize();
    ASSERT_EQ(bytes.size(), 48u);
    // 44 header bytes plus a zero length field, so the last four bytes are 0.
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0, 0}));
    MutationMessage decoded = MutationMessage::deserialize(bytes);
    EXPECT_TRUE(decoded.delta.empty());
    EXPECT_EQ(decoded.type, MessageType::Mutation);
    EXPECT_EQ(decoded.timestamp, mutation.timestamp);
    EXPECT_EQ(decoded.firstId, kFirst);
    EXPECT_EQ(decoded.secondId, kSecond);
    // The message id is not among the header fields, so decoding gives a new one.
    EXPECT_NE(decoded.id, mutation.id) << "a decoded message has its own identity";
}

TEST(MessageTest, HandshakeIs60BytesAndRoundTrips) {
    SessionHandshakeMessage::HandshakeBytes raw;
    // Distinct bytes from 0xA0 upward, so a shifted or reordered block fails the comparison; 60 −
    // 44 leaves 16 bytes for it.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xA0 + i);
    SessionHandshakeMessage handshake(kFirst, kSecond, raw);
    Bytes bytes = handshake.serialize();
    ASSERT_EQ(bytes.size(), 60u);
    Bytes expected = expectedHeader(6, handshake.timestamp);
    expected.insert(expected.end(), raw.begin(), raw.end());
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(SessionHandshakeMessage::deserialize(bytes).handshakeBytes, raw);
}

TEST(MessageTest, BodiesAreLengthPrefixed) {
    const Bytes body{1, 2, 3};
    const struct {
        const char* name;
        std::function<Bytes()> make;
        uint32_t type;
    } cases[] = {
        {"mutation", [&] { return MutationMessage(kFirst, kSecond, body).serialize(); }, 1},
        {"collapse", [&] { return CollapseMessage(kFirst, kSecond, body).serialize(); }, 2},
        {"resync state", [&] { return ResyncStateMessage(kFirst, kSecond, body).serialize(); }, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.make();
        // 44 header + 4 length + 3 body = 51, with the length 3 at offset 44 and the body from
        // offset 48.
        ASSERT_EQ(bytes.size(), 51u);
        EXPECT_EQ(DecodeFixed32(bytes.data()), c.type);
        EXPECT_EQ(DecodeFixed32(&bytes[44]), 3u);
        EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.end()), body);
    }
    EXPECT_EQ(
        CollapseMessage::deserialize(CollapseMessage(kFirst, kSecond, body).serialize()).state,
        body);
    EXPECT_EQ(ResyncStateMessage::deserialize(ResyncStateMessage(kFirst, kSecond, body).serialize())
                  .state,
              body);
    // Resync request and a plain Message have no body and serialize to the header alone.
    EXPECT_EQ(ResyncRequestMessage(kFirst, kSecond).serialize().size(), 44u);
    EXPECT_EQ(Message(MessageType::Heartbeat, kFirst, kSecond).serialize().size(), 44u);
}

// A header for a body of the given announced length, followed by `present` bytes.
Bytes withAnnouncedBody(uint32_t announced, size_t present) {
    Bytes bytes = expectedHeader(2, 7);
    PutFixed32(&bytes, announced);
    bytes.resize(bytes.size() + present, 0x5A);
    return bytes;
}

struct DecodeErrorCase {
    const char* decoder;
    Bytes input;
    const char* message;
};

TEST(MessageTest, DecodersRejectShortInputWithTheirOwnTexts) {
    using Decode = std::function<void(const Bytes&)>;
    const std::vector<std::pair<std::string, Decode>> decoders = {
        {"MutationMessage", [](const Bytes& b) { MutationMessage::deserialize(b); }},
        {"CollapseMessage", [](const Bytes& b) { CollapseMessage::deserialize(b); }},
        {"ResyncStateMessage", [](const Bytes& b) { ResyncStateMessage::deserialize(b); }},
        {"ResyncRequestMessage", [](const Bytes& b) { ResyncRequestMessage::deserialize(b); }},
        {"HeartbeatMessage", [](const Bytes& b) { HeartbeatMessage::deserialize(b); }},
        {"SessionHandshakeMessage",
         [](const Bytes& b) { SessionHandshakeMessage::deserialize(b); }},
    };
    const Bytes header = expectedHeader(1, 1);
    // Decoders fail in stages: under 44 bytes on the header; with a header but fewer than 4 more
    // bytes (47 here, or the bare 44-byte header for ResyncStateMessage) on the missing length;
    // and with an announced length beyond the bytes present on a truncated body, even for
    // 0xFFFFFFFF with 3 present. The handshake needs 60 bytes, so 59 and 44 both fail.
    const std::vector<DecodeErrorCase> cases = {
        {"MutationMessage", Bytes(43, 0), "Message data too short for header"},
        {"MutationMessage", Bytes(47, 0), "MutationMessage truncated"},
        {"MutationMessage", withAnnouncedBody(10, 9), "MutationMessage delta truncated"},
        {"MutationMessage", withAnnouncedBody(0xFFFFFFFF, 3), "MutationMessage delta truncated"},
        {"CollapseMessage", {}, "Message data too short for header"},
        {"CollapseMessage", Bytes(47, 0), "CollapseMessage truncated"},
        {"CollapseMessage", withAnnouncedBody(10, 9), "CollapseMessage state truncated"},
        {"ResyncStateMessage", Bytes(43, 0), "Message data too short for header"},
        {"ResyncStateMessage", header, "ResyncStateMessage truncated"},
        {"ResyncStateMessage", withAnnouncedBody(10, 9), "ResyncStateMessage state truncated"},
        {"ResyncRequestMessage", Bytes(43, 0), "Message data too short for header"},
        {"HeartbeatMessage", Bytes(43, 0), "Message data too short for header"},
        {"SessionHandshakeMessage", Bytes(43, 0), "Message data too short for header"},
        {"SessionHandshakeMessage", Bytes(59, 0), "SessionHandshakeMessage truncated"},
        {"SessionHandshakeMessage", header, "SessionHandshakeMessage truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.decoder) + " of " + std::to_string(c.input.size()) + " bytes");
        auto decoder = std::find_if(decoders.begin(), decoders.end(),
                                    [&](const auto& d) { return d.first == c.decoder; });
        ASSERT_NE(decoder, decoders.end());
        // An exception other than std::invalid_argument escapes the catch and gtest reports it as
        // an error.
        try {
            decoder->second(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(MessageTest, DecodersAcceptTheirMinimumAndIgnoreTrailingBytes) {
    Bytes header = expectedHeader(3, 9);
    // The bare 44-byte header is already a complete resync request, and its timestamp 9 is kept.
    EXPECT_EQ(ResyncRequestMessage::deserialize(header).timestamp, 9u);
    EXPECT_EQ(HeartbeatMessage::deserialize(header).type, MessageType::Heartbeat)
        << "the decoder's own type, whatever the header says";
    Bytes padded = withAnnouncedBody(2, 5);
    // Announced length 2 with 5 bytes present yields the first 2; the extra 3 are ignored.
    EXPECT_EQ(CollapseMessage::deserialize(padded).state, (Bytes{0x5A, 0x5A}));
    Bytes longHandshake(70, 0x01);
    EXPECT_NO_THROW(SessionHandshakeMessage::deserialize(longHandshake));
}

TEST(MessageTest, HeaderDecoding) {
    MessageType type{};
    Uuid first{}, second{};
    uint64_t timestamp = 0;
    // Returns 44, the offset just past the header, and fills the out-parameters; type 4 decodes as
    // ResyncState.
    EXPECT_EQ(Message::deserializeHeader(expectedHeader(4, 0x0102030405060708), type, first, second,
                                         timestamp),
              44u);
    EXPECT_EQ(type, MessageType::ResyncState);
    EXPECT_EQ(first, kFirst);
    EXPECT_EQ(second, kSecond);
    EXPECT_EQ(timestamp, 0x0102030405060708u);
    EXPECT_THROW(Message::deserializeHeader(Bytes(43, 0), type, first, second, timestamp),
                 std::invalid_argument);
}

TEST(MessageTest, ACollapseDecodedAsMutationCarriesTheStateAsDelta) {
    Bytes bytes = CollapseMessage(kFirst, kSecond, {7, 8}).serialize();
    // Collapse uses the same length-prefixed body as mutation, so this decodes, takes the Mutation
    // type and reads the state as the delta.
    MutationMessage decoded = MutationMessage::deserialize(bytes);
    EXPECT_EQ(decoded.type, MessageType::Mutation);
    EXPECT_EQ(decoded.delta, (Bytes{7, 8}));
}

TEST(MessageTest, TimestampsStepByOneAndDecodingAdvancesTheClock) {
    HeartbeatMessage first(kFirst, kSecond);
    HeartbeatMessage second(kFirst, kSecond);
    // Each construction takes the next counter value.
    EXPECT_EQ(second.timestamp, first.timestamp + 1);

    Bytes foreign = expectedHeader(5, 1'000'000);
    HeartbeatMessage decoded = HeartbeatMessage::deserialize(foreign);
    EXPECT_EQ(decoded.timestamp, 1'000'000u) << "the received timestamp is kept";
    HeartbeatMessage third(kFirst, kSecond);
    // The decoded message kept 1,000,000 but still took one counter value, so the next heartbeat
    // is second + 2 rather than following the received timestamp.
    EXPECT_EQ(third.timestamp, second.timestamp + 2);

    Message given(uuidOf(3), MessageType::Collapse, kFirst, kSecond, 77);
    EXPECT_EQ(given.id, uuidOf(3));
    EXPECT_EQ(given.timestamp, 77u);
    // The constructor given an id and timestamp 77 takes no counter value, so nextTimestamp()
    // returns third + 1.
    EXPECT_EQ(Message::nextTimestamp(), third.timestamp + 1) << "the given timestamp took none";
}

TEST(MessageTest, ConcurrentTimestampsAreDistinctAndConsecutive) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    // start is itself drawn from the counter, so the values drawn below begin at start + 1,
    // provided no other thread draws during the test.
    const uint64_t start = Message::nextTimestamp();
    std::vector<std::vector<uint64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Alternates direct calls and heartbeat construction, so both paths draw from the
                // one counter.
                taken[t].push_back(i % 2 ? Message::nextTimestamp()
                                         : HeartbeatMessage(kFirst, kSecond).timestamp);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<uint64_t> all;
    for (const auto& part : taken) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    // Sorted, the 8000 values must be exactly start + 1 through start + 8000: no duplicate and no
    // gap.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], start + 1 + i);
}

TEST(MessageTest, SchemasNameTheirClassAtVersionOne) {
    const SessionHandshakeMessage::HandshakeBytes raw{};
    const std::vector<std::pair<std::string, Schema>> cases = {
        {"Message", Message(MessageType::Mutation, kFirst, kSecond).getSchema()},
        {"MutationMessage", MutationMessage(kFirst, kSecond, {}).getSchema()},
        {"CollapseMessage", CollapseMessage(kFirst, kSecond, {}).getSchema()},
        {"ResyncRequestMessage", ResyncRequestMessage(kFirst, kSecond).getSchema()},
        {"ResyncStateMessage", ResyncStateMessage(kFirst, kSecond, {}).getSchema()},
        {"HeartbeatMessage", HeartbeatMessage(kFirst, kSecond).getSchema()},
        {"SessionHandshakeMessage", SessionHandshakeMessage(kFirst, kSecond, raw).getSchema()},
    };
    for (const auto& [name, schema] : cases) {
        // Each getSchema() names the concrete class and reports version 1.
        EXPECT_EQ(schema.name, name);
        EXPECT_EQ(schema.version, 1u);
    }
}

}  // namespace
}  // namespace kvon
