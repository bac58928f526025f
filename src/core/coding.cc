/*
 * Implements the byte forms declared in coding.h. Little- and big-endian template loops sit under
 * every fixed-width encoder and decoder. The Put* appenders encode into a stack buffer, then
 * append it. ByteReader sends every read through Take, which checks the count against what remains
 * before moving the position, so a failed read leaves the reader where it was and it can be probed
 * without consuming anything.
 */
#include "core/coding.h"

#include <fmt/format.h>

namespace kvon {

namespace {

template <typename T>
void EncodeLE(uint8_t* dst, T value) {
    // Byte i takes bits 8i to 8i+7, so the uint16_t 0x1234 is written as 34 12.
    for (size_t i = 0; i < sizeof(T); ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
void EncodeBE(uint8_t* dst, T value) {
    // Byte i takes the shift 8*(sizeof(T)-1-i), so the uint16_t 0x1234 is written as 12 34.
    for (size_t i = 0; i < sizeof(T); ++i)
        dst[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <typename T>
T DecodeLE(const uint8_t* src) {
    T value = 0;
    // Each byte is widened to T before it is shifted, so the shifts of up to 56 bits that uint64_t
    // needs happen in 64 bits, not in int.
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(src[i]) << (8 * i);
    return value;
}

template <typename T>
T DecodeBE(const uint8_t* src) {
    T value = 0;
    // The value so far moves up one byte and the next byte is ORed in: bytes 12 34 give 0x12, then
    // 0x1234. The cast brings uint16_t back down after integer promotion.
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8) | src[i];
    return value;
}

template <typename T, void (*Encode)(uint8_t*, T)>
void Put(Bytes* dst, T value) {
    // Encoding into a fixed buffer first lets the raw-pointer encoders be reused, and the vector
    // grows by all sizeof(T) bytes in one insert.
    uint8_t buf[sizeof(T)];
    Encode(buf, value);
    dst->insert(dst->end(), buf, buf + sizeof(T));
}

}  // namespace

void EncodeFixed16(uint8_t* dst, uint16_t value) { EncodeLE(dst, value); }
void EncodeFixed32(uint8_t* dst, uint32_t value) { EncodeLE(dst, value); }
void EncodeFixed64(uint8_t* dst, uint64_t value) { EncodeLE(dst, value); }
void EncodeFixed16BE(uint8_t* dst, uint16_t value) { EncodeBE(dst, value); }
void EncodeFixed32BE(uint8_t* dst, uint32_t value) { EncodeBE(dst, value); }
void EncodeFixed64BE(uint8_t* dst, uint64_t value) { EncodeBE(dst, value); }

// A single byte has no byte order, so it is pushed directly.
void PutFixed8(Bytes* dst, uint8_t value) { dst->push_back(value); }
void PutFixed16(Bytes* dst, uint16_t value) { Put<uint16_t, EncodeFixed16>(dst, value); }
void PutFixed32(Bytes* dst, uint32_t value) { Put<uint32_t, EncodeFixed32>(dst, value); }
void PutFixed64(Bytes* dst, uint64_t value) { Put<uint64_t, EncodeFixed64>(dst, value); }
void PutFixed16BE(Bytes* dst, uint16_t value) { Put<uint16_t, EncodeFixed16BE>(dst, value); }
void PutFixed32BE(Bytes* dst, uint32_t value) { Put<uint32_t, EncodeFixed32BE>(dst, value); }
void PutFixed64BE(Bytes* dst, uint64_t value) { Put<uint64_t, EncodeFixed64BE>(dst, value); }

void PutBytes(Bytes* dst, ByteView bytes) { dst->insert(dst->end(), bytes.begin(), bytes.end()); }

void PutBytes(Bytes* dst, std::string_view bytes) {
    dst->insert(dst->end(), bytes.begin(), bytes.end());
}

void PutLengthPrefixed32(Bytes* dst, std::string_view bytes) {
    // The length is written as 32 bits little-endian, so a 5-byte string appends 05 00 00 00 and
    // then its five bytes.
    PutFixed32(dst, static_cast<uint32_t>(bytes.size()));
    PutBytes(dst, bytes);
}

uint16_t DecodeFixed16(const uint8_t* src) { return DecodeLE<uint16_t>(src); }
uint32_t DecodeFixed32(const uint8_t* src) { return DecodeLE<uint32_t>(src); }
uint64_t DecodeFixed64(const uint8_t* src) { return DecodeLE<uint64_t>(src); }
uint16_t DecodeFixed16BE(const uint8_t* src) { return DecodeBE<uint16_t>(src); }
uint32_t DecodeFixed32BE(const uint8_t* src) { return DecodeBE<uint32_t>(src); }
uint64_t DecodeFixed64BE(const uint8_t* src) { return DecodeBE<uint64_t>(src); }

const uint8_t* ByteReader::Take(uint64_t count) {
    // Comparing count with remaining() avoids adding count to pos_, so even a count near 2^64
    // cannot overflow. With 3 bytes left, Take(4) returns nullptr and pos_ does not move.
    if (count > remaining()) return nullptr;
    const uint8_t* start = data_.data() + pos_;
    // The narrowing cast cannot lose bits, because count is no larger than remaining(), which is a
    // size_t.
    pos_ += static_cast<size_t>(count);
    return start;
}

bool ByteReader::ReadFixed8(uint8_t* out) {
    const uint8_t* p = Take(1);
    if (p) *out = *p;
    return p != nullptr;
}

bool ByteReader::ReadFixed16(uint16_t* out) { return ReadDecoded(out, DecodeFixed16); }
bool ByteReader::ReadFixed32(uint32_t* out) { return ReadDecoded(out, DecodeFixed32); }
bool ByteReader::ReadFixed64(uint64_t* out) { return ReadDecoded(out, DecodeFixed64); }
bool ByteReader::ReadFixed16BE(uint16_t* out) { return ReadDecoded(out, DecodeFixed16BE); }
bool ByteReader::ReadFixed32BE(uint32_t* out) { return ReadDecoded(out, DecodeFixed32BE); }
bool ByteReader::ReadFixed64BE(uint64_t* out) { return ReadDecoded(out, DecodeFixed64BE); }

bool ByteReader::ReadBytes(uint64_t count, ByteView* out) {
    const uint8_t* p = Take(count);
    if (p) *out = ByteView(p, static_cast<size_t>(count));
    return p != nullptr;
}

bool ByteReader::ReadBytes(uint64_t count, Bytes* out) {
    const uint8_t* p = Take(count);
    // The count fits in memory here because Take accepted it, so a length read from input can
    // never drive a larger allocation.
    if (p) out->assign(p, p + count);
    return p != nullptr;
}

bool ByteReader::ReadString(uint64_t count, std::string* out) {
    const uint8_t* p = Take(count);
    if (p) out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(count));
    return p != nullptr;
}

bool ByteReader::Skip(uint64_t count) { return Take(count) != nullptr; }

std::string HexDump(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    // Each byte adds exactly three characters, which matches the reserve: bytes 0A FF give "0A FF
    // ".
    for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02X} ", b);
    return out;
}

}  // namespace kvon
