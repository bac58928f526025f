/*
 * Encodes and decodes the incremental answer: three versions, a status, a content type and a map
 * of changed line items. serialize writes the fixed fields, the length-prefixed content type and
 * the entry count, then each key and value behind its own length. deserialize reads them in that
 * order and builds the result through the logging constructor.
 */
#include "sync/incremental_delta.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "sync/length_field.h"

namespace kvon {

namespace {

constexpr const char* kComponent = "IncrementalDelta";
constexpr const char* kOwner = "IncrementalDelta::serialize";
// Three versions, the status, the content type's length and the entry count.
constexpr size_t kFixedSize = 3 * 8 + 2 + 4 + 4;

[[noreturn]] void fail(const char* fault) {
    throw std::runtime_error(fmt::format("IncrementalDelta::deserialize: {}", fault));
}

std::string readEntryPart(ByteReader& in, const char* missingLength, const char* overflow) {
    uint32_t length = 0;
    if (!in.ReadFixed32(&length)) fail(missingLength);
    std::string part;
    if (!in.ReadString(length, &part)) fail(overflow);
    return part;
}

}  // namespace

IncrementalDelta::IncrementalDelta(uint64_t stateId, uint64_t baseVersion, uint64_t newVersion,
                                   uint16_t status, std::string contentType, ItemMap entries)
    : stateId(stateId),
      baseVersion(baseVersion),
      newVersion(newVersion),
      status(status),
      contentType(std::move(contentType)),
      entries(std::move(entries)) {
    logDebug(kComponent,
             fmt::format("Created incremental delta for StateID={} (base={} -> new={}, {} entries)",
                         this->stateId, this->baseVersion, this->newVersion, this->entries.size()));
}

Bytes IncrementalDelta::serialize() const {
    Bytes out;
    PutFixed64(&out, stateId);
    PutFixed64(&out, baseVersion);
    PutFixed64(&out, newVersion);
    PutFixed16(&out, status);
    PutCheckedString32(&out, contentType, kOwner);
    // The count is checked like each string, so a map with more than 2^32-1 entries throws instead
    // of writing a wrapped count.
    PutFixed32(&out, CheckedLength32(entries.size(), kOwner));
    // std::map iterates in ascending key order, which gives the byte form its key order.
    for (const auto& [key, value] : entries) {
        PutCheckedString32(&out, key, kOwner);
        PutCheckedString32(&out, value, kOwner);
    }
    logDebug(kComponent, fmt::format("Serialized incremental delta ({} bytes)", out.size()));
    return out;
}

IncrementalDelta IncrementalDelta::deserialize(const Bytes& bytes) {
    if (bytes.size() < kFixedSize) fail("insufficient data");
    ByteReader in(bytes);
    uint64_t stateId = 0, baseVersion = 0, newVersion = 0;
    uint16_t status = 0;
    uint32_t contentTypeLength = 0;
    // The 34-byte check guarantees these five reads, so their results are not tested.
    in.ReadFixed64(&stateId);
    in.ReadFixed64(&baseVersion);
    in.ReadFixed64(&newVersion);
    in.ReadFixed16(&status);
    in.ReadFixed32(&contentTypeLength);

    std::string contentType;
    if (!in.ReadString(contentTypeLength, &contentType)) fail("contentType overflow");
    uint32_t count = 0;
    // This can fail only when the content type's length consumed the bytes meant for the count.
    if (!in.ReadFixed32(&count)) fail("missing entry count");

    // The count is not trusted for sizing: entries are read one by one until
    // the data runs out, so a huge count costs nothing before it fails.
    ItemMap entries;
    for (uint32_t i = 0; i < count; ++i) {
        // For example, a count of 3 with only one complete entry fails on the second entry with
        // "key overflow".
        std::string key = readEntryPart(in, "key overflow", "key data overflow");
        std::string value = readEntryPart(in, "val overflow", "val data overflow");
        // insert_or_assign lets a repeated key overwrite its earlier value.
        entries.insert_or_assign(std::move(key), std::move(value));
    }
    return IncrementalDelta(stateId, baseVersion, newVersion, status, std::move(contentType),
                            std::move(entries));
}

bool IncrementalDelta::operator==(const IncrementalDelta& other) const {
    return stateId == other.stateId && baseVersion == other.baseVersion &&
           newVersion == other.newVersion && status == other.status &&
           contentType == other.contentType && entries == other.entries;
}

}  // namespace kvon
