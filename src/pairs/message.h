// Typed records two nodes exchange about their pairs.
//
// Byte form, little-endian: type (4), firstId (16), secondId (16),
// timestamp (8), then the body: a 32-bit length and that many bytes for
// mutation, collapse and resync-state messages, 16 raw bytes for the
// session handshake, nothing for the others. The message's own UUID is not
// part of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/coding.h"
#include "core/identifiable.h"
#include "core/serializable.h"

namespace kvon {

enum class MessageType : uint32_t {
    Mutation = 1,
    Collapse = 2,
    ResyncRequest = 3,
    ResyncState = 4,
    Heartbeat = 5,
    SessionHandshake = 6,
};

// Immutable once built. Decoders throw std::invalid_argument.
class Message : public Identifiable, public Serializable {
  public:
    static constexpr size_t kHeaderSize = 44;

    // A fresh UUID and the next timestamp.
    Message(MessageType type, const Uuid& firstId, const Uuid& secondId);
    // The given UUID and timestamp; the counter does not move.
    Message(const Uuid& id, MessageType type, const Uuid& firstId, const Uuid& secondId,
            uint64_t timestamp);
    ~Message() override = default;

    // The next value of the process-wide logical clock; the first is 1.
    static uint64_t nextTimestamp();

    void serializeHeader(Bytes* out) const;
    // Returns the offset of the body.
    static size_t deserializeHeader(const Bytes& bytes, MessageType& type, Uuid& firstId,
                                    Uuid& secondId, uint64_t& timestamp);

    Bytes serialize() const override;
    Schema getSchema() const override;

    const MessageType type;
    const Uuid firstId;
    const Uuid secondId;
    const uint64_t timestamp;

  protected:
    // For decoded messages: a fresh UUID and the received timestamp. The
    // clock still advances by one; it is never set from a peer's value.
    Message(MessageType type, const Uuid& firstId, const Uuid& secondId,
            uint64_t receivedTimestamp);
};

// The fields of a decoded header.
struct MessageHeader {
    MessageType type = MessageType::Mutation;
    Uuid firstId{};
    Uuid secondId{};
    uint64_t timestamp = 0;
};

class MutationMessage : public Message {
  public:
    MutationMessage(const Uuid& firstId, const Uuid& secondId, Bytes delta);
    ~MutationMessage() override = default;
    Bytes serialize() const override;
    Schema getSchema() const override;
    static MutationMessage deserialize(const Bytes& bytes);

    const Bytes delta;

  private:
    MutationMessage(const MessageHeader& header, Bytes delta);
};

class CollapseMessage : public Message {
  public:
    CollapseMessage(const Uuid& firstId, const Uuid& secondId, Bytes state);
    ~CollapseMessage() override = default;
    Bytes serialize() const override;
    Schema getSchema() const override;
    static CollapseMessage deserialize(const Bytes& bytes);

    const Bytes state;

  private:
    CollapseMessage(const MessageHeader& header, Bytes state);
};

class ResyncRequestMessage : public Message {
  public:
    ResyncRequestMessage(const Uuid& firstId, const Uuid& secondId);
    ~ResyncRequestMessage() override = default;
    Bytes serialize() const override;
    Schema getSchema() const override;
    static ResyncRequestMessage deserialize(const Bytes& bytes);

  private:
    explicit ResyncRequestMessage(const MessageHeader& header);
};

class ResyncStateMessage : public Message {
  public:
    ResyncStateMessage(const Uuid& firstId, const Uuid& secondId, Bytes state);
    ~ResyncStateMessage() override = default;
    Bytes serialize() const override;
    Schema getSchema() const override;
    static ResyncStateMessage deserialize(const Bytes& bytes);

    const Bytes state;

  private:
    ResyncStateMessage(const MessageHeader& header, Bytes state);
};

class HeartbeatMessage : public Message {
  public:
    HeartbeatMessage(const Uuid& firstId, const Uuid& secondId);
    ~HeartbeatMessage() override = default;
    Bytes serialize() const override;
    Schema getSchema() const override;
    static HeartbeatMessage deserialize(const Bytes& bytes);

  private:
    explicit HeartbeatMessage(const MessageHeader& header);
};

class SessionHandshakeMessage : public Message {
  public:
    using HandshakeBytes = std::array<uint8_t, 16>;

    SessionHandshakeMessage(const Uuid& firstId, const Uuid& secondId,
                            const HandshakeBytes& handshakeBytes);
    ~SessionHandshakeMessage() override = default;
    Bytes serialize() const override;
    Schema getSchema() const override;
    static SessionHandshakeMessage deserialize(const Bytes& bytes);

    const HandshakeBytes handshakeBytes;

  private:
    SessionHandshakeMessage(const MessageHeader& header, const HandshakeBytes& handshakeBytes);
};

}  // namespace kvon
