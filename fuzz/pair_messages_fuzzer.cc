// Every decoder of the pair framework's messages on the same bytes. Each
// either decodes or refuses with one of its own invalid-argument messages;
// a decoded message carries its own type whatever the header said, keeps
// the header's identifiers and timestamp, and encodes back to the bytes it
// was read from.
#include <algorithm>
#include <optional>

#include "fuzz_support.h"
#include "pairs/message.h"

using namespace kvon;

namespace {

constexpr std::string_view kShortHeader = "Message data too short for header";

// The form that decoding then encoding must give: the decoder's own type,
// the input's identifiers and timestamp, and the body bytes it took.
Bytes canonicalForm(const Bytes& input, MessageType type, size_t bodyBytes) {
    Bytes out;
    PutFixed32(&out, static_cast<uint32_t>(type));
    out.insert(out.end(), input.begin() + 4, input.begin() + Message::kHeaderSize + bodyBytes);
    return out;
}

void checkHeader(const Message& message, const Bytes& input) {
    MessageType type;
    Uuid first, second;
    uint64_t timestamp = 0;
    FUZZ_CHECK(
        Message::deserializeHeader(input, type, first, second, timestamp) == Message::kHeaderSize,
        "header size");
    FUZZ_CHECK(
        message.firstId == first && message.secondId == second && message.timestamp == timestamp,
        "header fields");
}

// A decoder whose message ends in a length-prefixed body.
template <typename M>
void checkWithBody(const Bytes& input, MessageType type, const char* truncated,
                   const char* bodyTruncated, const Bytes M::*body) {
    std::optional<M> message;
    const bool decoded = fuzz::decodesOrRefuses<std::invalid_argument>(
        [&] { message.emplace(M::deserialize(input)); }, {kShortHeader, truncated, bodyTruncated});
    if (!decoded) return;
    checkHeader(*message, input);
    FUZZ_CHECK(message->type == type, "type");
    const size_t bodyBytes = 4 + ((*message).*body).size();
    FUZZ_CHECK(message->serialize() == canonicalForm(input, type, bodyBytes), "re-encoded form");
    const M again = M::deserialize(message->serialize());
    FUZZ_CHECK(again.*body == (*message).*body && again.timestamp == message->timestamp,
               "decode of encode");
}

// A decoder whose message is the header and a fixed number of bytes.
template <typename M>
void checkFixed(const Bytes& input, MessageType type, size_t bodyBytes,
                std::initializer_list<std::string_view> refusals) {
    std::optional<M> message;
    const bool decoded = fuzz::decodesOrRefuses<std::invalid_argument>(
        [&] { message.emplace(M::deserialize(input)); }, refusals);
    if (!decoded) return;
    checkHeader(*message, input);
    FUZZ_CHECK(message->type == type, "type");
    FUZZ_CHECK(message->serialize() == canonicalForm(input, type, bodyBytes), "re-encoded form");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input = fuzz::bytesOf(data, size);
    checkWithBody<MutationMessage>(input, MessageType::Mutation, "MutationMessage truncated",
                                   "MutationMessage delta truncated", &MutationMessage::delta);
    checkWithBody<CollapseMessage>(input, MessageType::Collapse, "CollapseMessage truncated",
                                   "CollapseMessage state truncated", &CollapseMessage::state);
    checkWithBody<ResyncStateMessage>(
        input, MessageType::ResyncState, "ResyncStateMessage truncated",
        "ResyncStateMessage state truncated", &ResyncStateMessage::state);
    checkFixed<ResyncRequestMessage>(input, MessageType::ResyncRequest, 0, {kShortHeader});
    checkFixed<HeartbeatMessage>(input, MessageType::Heartbeat, 0, {kShortHeader});
    checkFixed<SessionHandshakeMessage>(input, MessageType::SessionHandshake, 16,
                                        {kShortHeader, "SessionHandshakeMessage truncated"});
    if (size >= Message::kHeaderSize + 16) {
        const SessionHandshakeMessage handshake = SessionHandshakeMessage::deserialize(input);
        FUZZ_CHECK(std::equal(handshake.handshakeBytes.begin(), handshake.handshakeBytes.end(),
                              input.begin() + Message::kHeaderSize),
                   "handshake bytes");
    }
    return 0;
}
