/*
 * Encodes the pair messages into their fixed-header byte form and decodes them back. Each
 * subclass's serialize writes the shared header through serializeHeader and then its own body.
 * Each static deserialize reads the header with deserializeHeader, parses any body starting at
 * offset kHeaderSize, and builds the object through a private header constructor. A process-wide
 * atomic counter supplies timestamps: messages built locally take its next value, while decoded
 * ones keep the peer's value and still advance the counter by one. Decoding a short buffer throws
 * std::invalid_argument, and encoding an oversized body throws std::length_error.
 */
#include "pairs/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kvon {

namespace {

// Each UUID takes 16 raw bytes, so the header is 4 (type) + 16 + 16 + 8 (timestamp) = 44 bytes,
// which matches kHeaderSize.
constexpr size_t kUuidSize = 16;
// Width of the body's length prefix, so a body of n bytes gives a message of 44 + 4 + n bytes; a
// 10-byte delta makes 58 bytes.
constexpr size_t kLengthSize = 4;

// Shared by every Message in the process. fetch_add ensures that two constructors on different
// threads never receive the same value.
std::atomic<uint64_t> logicalClock{0};

// Runs inside the decoded-message constructor's initializer list. It ticks the local clock as a
// side effect and passes the received value through unchanged. With the counter at 7 and a
// received 100, the counter becomes 8 and the message keeps 100.
uint64_t advanceClockKeeping(uint64_t receivedTimestamp) {
    Message::nextTimestamp();
    return receivedTimestamp;
}

// Callers pass views that ReadBytes produced with exactly kUuidSize bytes, so the copy fills the
// whole array.
Uuid toUuid(ByteView bytes) {
    Uuid out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Throws std::invalid_argument from deserializeHeader when fewer than 44 bytes are present.
MessageHeader readHeader(const Bytes& bytes) {
    MessageHeader header;
    Message::deserializeHeader(bytes, header.type, header.firstId, header.secondId,
                               header.timestamp);
    return header;
}

// The length-prefixed body after the header. `kind` names the message and
// `field` its body in the error texts.
Bytes readLengthPrefixedBody(const Bytes& bytes, const char* kind, const char* field) {
    // A fresh reader starts at offset 0 and jumps over the header. Every caller decodes that
    // header first with readHeader, so by now at least 44 bytes are known to be present.
    ByteReader in(bytes);
    in.Skip(Message::kHeaderSize);
    uint32_t length = 0;
    // A missing or short 4-byte length gives a text such as "MutationMessage truncated".
    if (!in.ReadFixed32(&length)) throw std::invalid_argument(fmt::format("{} truncated", kind));
    Bytes body;
    // A length larger than the bytes that remain fails here with a text such as "CollapseMessage
    // state truncated". A length of 0 yields an empty body, and any bytes after the body are
    // ignored.
    if (!in.ReadBytes(length, &body)) {
        throw std::invalid_argument(fmt::format("{} {} truncated", kind, field));
    }
    return body;
}

// Shared by the three length-prefixed kinds. The buffer is reserved up front for exactly header +
// 4 + body bytes, so it is never reallocated while it is written.
Bytes withLengthPrefixedBody(const Message& message, const Bytes& body) {
    // The length field is 32 bits; a longer body would silently produce a
    // form whose length disagrees with its bytes.
    if (body.size() > std::numeric_limits<uint32_t>::max()) {
        // The schema name in the text tells which message kind carried the oversized body.
        throw std::length_error(fmt::format("{} body of {} bytes exceeds the 32-bit length field",
                                            message.getSchema().name, body.size()));
    }
    Bytes out;
    out.reserve(Message::kHeaderSize + kLengthSize + body.size());
    message.serializeHeader(&out);
    // After the check above, this cast cannot drop any high bits.
    PutFixed32(&out, static_cast<uint32_t>(body.size()));
    PutBytes(&out, body);
    return out;
}

// Every schema built here has the same second field, 1, so only the name tells the kinds apart.
Schema schemaNamed(const char* name) {
    return Schema{name, 1};
}

}  // namespace

// --- Message ---------------------------------------------------------------

Message::Message(MessageType type, const Uuid& firstId, const Uuid& secondId)
    : type(type), firstId(firstId), secondId(secondId), timestamp(nextTimestamp()) {}

Message::Message(const Uuid& id, MessageType type, const Uuid& firstId, const Uuid& secondId,
                 uint64_t timestamp)
    : Identifiable(id), type(type), firstId(firstId), secondId(secondId), timestamp(timestamp) {}

Message::Message(MessageType type, const Uuid& firstId, const Uuid& secondId,
                 uint64_t receivedTimestamp)
    : type(type),
      firstId(firstId),
      secondId(secondId),
      timestamp(advanceClockKeeping(receivedTimestamp)) {}

// fetch_add returns the value before the increment, so adding 1 reports the value the counter now
// holds. Starting from 0, successive calls give 1, 2, 3.
uint64_t Message::nextTimestamp() {
    return logicalClock.fetch_add(1) + 1;
}

// Writes exactly 44 bytes in the order that deserializeHeader reads them back. A change to either
// function must be mirrored in the other and in kHeaderSize.
void Message::serializeHeader(Bytes* out) const {
    PutFixed32(out, static_cast<uint32_t>(type));
    PutBytes(out, ByteView(firstId));
    PutBytes(out, ByteView(secondId));
    PutFixed64(out, timestamp);
}

size_t Message::deserializeHeader(const Bytes& bytes, MessageType& type, Uuid& firstId,
                                  Uuid& secondId, uint64_t& timestamp) {
    // All four reads go into locals, and the out-parameters are assigned only after every read has
    // succeeded. On a short buffer the callers' variables therefore keep their previous values.
    ByteReader in(bytes);
    uint32_t code = 0;
    ByteView first, second;
    uint64_t stamp = 0;
    if (!in.ReadFixed32(&code) || !in.ReadBytes(kUuidSize, &first) ||
        !in.ReadBytes(kUuidSize, &second) || !in.ReadFixed64(&stamp)) {
        throw std::invalid_argument("Message data too short for header");
    }
    type = static_cast<MessageType>(code);
    firstId = toUuid(first);
    secondId = toUuid(second);
    timestamp = stamp;
    // On success this is 44, the same offset that the body readers skip with kHeaderSize.
    return in.position();
}

// The header alone, 44 bytes. The two body-less kinds reuse this form.
Bytes Message::serialize() const {
    Bytes out;
    out.reserve(kHeaderSize);
    serializeHeader(&out);
    return out;
}

Schema Message::getSchema() const {
    return schemaNamed("Message");
}

// --- MutationMessage ---------------------------------------------------------

MutationMessage::MutationMessage(const Uuid& firstId, const Uuid& secondId, Bytes delta)
    : Message(MessageType::Mutation, firstId, secondId), delta(std::move(delta)) {}

// Private decoding path. It goes through the protected Message constructor, so the peer's
// timestamp is kept, the local clock ticks once, and the message gets a fresh UUID of its own.
MutationMessage::MutationMessage(const MessageHeader& header, Bytes delta)
    : Message(MessageType::Mutation, header.firstId, header.secondId, header.timestamp),
      delta(std::move(delta)) {}

Bytes MutationMessage::serialize() const {
    return withLengthPrefixedBody(*this, delta);
}

Schema MutationMessage::getSchema() const {
    return schemaNamed("MutationMessage");
}

// The buffer is read twice: once for the header fields, then again from offset 44 for the body.
MutationMessage MutationMessage::deserialize(const Bytes& bytes) {
    const MessageHeader header = readHeader(bytes);
    return MutationMessage(header, readLengthPrefixedBody(bytes, "MutationMessage", "delta"));
}

// --- CollapseMessage ---------------------------------------------------------

CollapseMessage::CollapseMessage(const Uuid& firstId, const Uuid& secondId, Bytes state)
    : Message(MessageType::Collapse, firstId, secondId), state(std::move(state)) {}

CollapseMessage::CollapseMessage(const MessageHeader& header, Bytes state)
    : Message(MessageType::Collapse, header.firstId, header.secondId, header.timestamp),
      state(std::move(state)) {}

Bytes CollapseMessage::serialize() const {
    return withLengthPrefixedBody(*this, state);
}

Schema CollapseMessage::getSchema() const {
    return schemaNamed("CollapseMessage");
}

CollapseMessage CollapseMessage::deserialize(const Bytes& bytes) {
    const MessageHeader header = readHeader(bytes);
    return CollapseMessage(header, readLengthPrefixedBody(bytes, "CollapseMessage", "state"));
}

// --- ResyncRequestMessage ----------------------------------------------------

ResyncRequestMessage::ResyncRequestMessage(const Uuid& firstId, const Uuid& secondId)
    : Message(MessageType::ResyncRequest, firstId, secondId) {}

ResyncRequestMessage::ResyncRequestMessage(const MessageHeader& header)
    : Message(MessageType::ResyncRequest, header.firstId, header.secondId, header.timestamp) {}

// No body, so the message is the 44-byte header.
Bytes ResyncRequestMessage::serialize() const {
    return Message::serialize();
}

Schema ResyncRequestMessage::getSchema() const {
    return schemaNamed("ResyncRequestMessage");
}

ResyncRequestMessage ResyncRequestMessage::deserialize(const Bytes& bytes) {
    return ResyncRequestMessage(readHeader(bytes));
}

// --- ResyncStateMessage ------------------------------------------------------

ResyncStateMessage::ResyncStateMessage(const Uuid& firstId, const Uuid& secondId, Bytes state)
    : Message(MessageType::ResyncState, firstId, secondId), state(std::move(state)) {}

ResyncStateMessage::ResyncStateMessage(const MessageHeader& header, Bytes state)
    : Message(MessageType::ResyncState, header.firstId, header.secondId, header.timestamp),
      state(std::move(state)) {}

Bytes ResyncStateMessage::serialize() const {
    return withLengthPrefixedBody(*this, state);
}

Schema ResyncStateMessage::getSchema() const {
    return schemaNamed("ResyncStateMessage");
}

ResyncStateMessage ResyncStateMessage::deserialize(const Bytes& bytes) {
    const MessageHeader header = readHeader(bytes);
    return ResyncStateMessage(header, readLengthPrefixedBody(bytes, "ResyncStateMessage", "state"));
}

// --- HeartbeatMessage --------------------------------------------------------

HeartbeatMessage::HeartbeatMessage(const Uuid& firstId, const Uuid& secondId)
    : Message(MessageType::Heartbeat, firstId, secondId) {}

HeartbeatMessage::HeartbeatMessage(const MessageHeader& header)
    : Message(MessageType::Heartbeat, header.firstId, header.secondId, header.timestamp) {}

Bytes HeartbeatMessage::serialize() const {
    return Message::serialize();
}

Schema HeartbeatMessage::getSchema() const {
    return schemaNamed("HeartbeatMessage");
}

HeartbeatMessage HeartbeatMessage::deserialize(const Bytes& bytes) {
    return HeartbeatMessage(readHeader(bytes));
}

// --- SessionHandshakeMessage -------------------------------------------------

SessionHandshakeMessage::SessionHandshakeMessage(const Uuid& firstId, const Uuid& secondId,
                                                 const HandshakeBytes& handshakeBytes)
    : Message(MessageType::SessionHandshake, firstId, secondId), handshakeBytes(handshakeBytes) {}

SessionHandshakeMessage::SessionHandshakeMessage(const MessageHeader& header,
                                                 const HandshakeBytes& handshakeBytes)
    : Message(MessageType::SessionHandshake, header.firstId, header.secondId, header.timestamp),
      handshakeBytes(handshakeBytes) {}

// The handshake body has no length prefix: 44 + 16 = 60 bytes in total.
Bytes SessionHandshakeMessage::serialize() const {
    Bytes out;
    out.reserve(kHeaderSize + handshakeBytes.size());
    serializeHeader(&out);
    PutBytes(&out, ByteView(handshakeBytes));
    return out;
}

Schema SessionHandshakeMessage::getSchema() const {
    return schemaNamed("SessionHandshakeMessage");
}

SessionHandshakeMessage SessionHandshakeMessage::deserialize(const Bytes& bytes) {
    const MessageHeader header = readHeader(bytes);
    ByteReader in(bytes);
    in.Skip(kHeaderSize);
    ByteView raw;
    // Requires at least the array's size (16 bytes) after the header; anything beyond it is
    // ignored.
    if (!in.ReadBytes(sizeof(HandshakeBytes), &raw)) {
        throw std::invalid_argument("SessionHandshakeMessage truncated");
    }
    HandshakeBytes handshake{};
    // raw holds exactly that many bytes, so the copy fills every element of handshake.
    std::copy(raw.begin(), raw.end(), handshake.begin());
    return SessionHandshakeMessage(header, handshake);
}

}  // namespace kvon
