/*
 * Builds request deltas, converts them to their byte form and back, and compares them. The
 * identity-keeping constructor sets every member, and the other constructor draws a fresh
 * identity, delegates to it and logs. serialize writes the fields in header order, and deserialize
 * reads them back in the same order, throwing at the first length or string the input cannot
 * supply.
 */
#include "sync/delta.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "sync/length_field.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "Delta";
// id, index and five empty length fields; the cached version is optional.
constexpr size_t kMinimumSize = 16 + 8 + 5 * 4;

[[noreturn]] void fail(const char* fault) {
    throw std::runtime_error(fmt::format("Delta::deserialize: {}", fault));
}

// A u32 length and that many bytes, with the message for each half missing.
std::string readString(ByteReader& in, const char* missingLength, const char* overflow) {
    uint32_t length = 0;
    if (!in.ReadFixed32(&length)) fail(missingLength);
    std::string value;
    if (!in.ReadString(length, &value)) fail(overflow);
    return value;
}

}  // namespace

Delta::Delta(const Uuid& identity, uint64_t index, std::string oldValue, std::string newValue,
             std::string protocol, std::string url, std::string uri, uint64_t cachedVersion)
    : Identifiable(identity),
      index(index),
      oldValue(std::move(oldValue)),
      newValue(std::move(newValue)),
      protocol(std::move(protocol)),
      url(std::move(url)),
      uri(std::move(uri)),
      cachedVersion(cachedVersion) {}

Delta::Delta(uint64_t index, std::string oldValue, std::string newValue, std::string protocol,
             std::string url, std::string uri, uint64_t cachedVersion)
    : Delta(generate_uuid(), index, std::move(oldValue), std::move(newValue), std::move(protocol),
            std::move(url), std::move(uri), cachedVersion) {
    logDebug(kComponent,
             fmt::format("Created delta {} index={} old=\"{}\" new=\"{}\" proto=\"{}\" url=\"{}\" "
                         "uri=\"{}\" cv={}",
                         getIdString(), this->index, this->oldValue, this->newValue, this->protocol,
                         this->url, this->uri, this->cachedVersion));
}

Bytes Delta::serialize() const {
    Bytes out;
    // Reserves the exact output size: the 44-byte minimum, 8 bytes for the cached version, and the
    // five strings.
    out.reserve(kMinimumSize + 8 + oldValue.size() + newValue.size() + protocol.size() +
                url.size() + uri.size());
    PutBytes(&out, ByteView(id));
    PutFixed64(&out, index);
    // This order must match the reads in deserialize. Each length is checked before it is written,
    // so an oversized field throws before its bytes are appended.
    for (const std::string* field : {&oldValue, &newValue, &protocol, &url, &uri}) {
        PutCheckedString32(&out, *field, "Delta::serialize");
    }
    PutFixed64(&out, cachedVersion);
    logDebug(kComponent, fmt::format("Serialized delta {} ({} bytes)", getIdString(), out.size()));
    return out;
}

Delta Delta::deserialize(const Bytes& bytes) {
    if (bytes.size() < kMinimumSize) fail("insufficient data");
    ByteReader in(bytes);
    ByteView idBytes;
    Uuid identity{};
    uint64_t index = 0;
    in.ReadBytes(identity.size(), &idBytes);
    std::copy(idBytes.begin(), idBytes.end(), identity.begin());
    in.ReadFixed64(&index);

    // The 44-byte check guarantees the first length, so only the later messages can name a missing
    // length. For example, a uriLen of 100 with 10 bytes left throws "uri overflow".
    std::string oldValue = readString(in, "insufficient data", "oldValue overflow");
    std::string newValue = readString(in, "missing newLen", "newValue overflow");
    std::string protocol = readString(in, "missing protoLen", "protocol overflow");
    std::string url = readString(in, "missing urlLen", "url overflow");
    std::string uri = readString(in, "missing uriLen", "uri overflow");
    // A form that ends after uri, or inside the trailer, holds no cached copy.
    uint64_t cachedVersion = 0;
    // The result is not checked. Any bytes after these eight are left unread.
    in.ReadFixed64(&cachedVersion);

    // A decoded delta keeps the id it was sent with and is not logged as created.
    Delta delta(identity, index, std::move(oldValue), std::move(newValue), std::move(protocol),
                std::move(url), std::move(uri), cachedVersion);
    logDebug(kComponent,
             fmt::format("Deserialized delta {} index={} proto=\"{}\" url=\"{}\" uri=\"{}\"",
                         delta.getIdString(), delta.index, delta.protocol, delta.url, delta.uri));
    return delta;
}

bool Delta::operator==(const Delta& other) const {
    // The identity is compared too, so equal contents under different ids are unequal.
    return id == other.id && index == other.index && oldValue == other.oldValue &&
           newValue == other.newValue && protocol == other.protocol && url == other.url &&
           uri == other.uri && cachedVersion == other.cachedVersion;
}

}  // namespace kvon
