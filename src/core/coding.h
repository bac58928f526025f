// Byte forms of the system: fixed-width integers, length-prefixed strings
// and a bounded reader for decoders.
//
// Every number the system writes is little-endian. The only big-endian
// fields are the peer link's cryptographic headers (handshake version,
// nonce, additional data) and DNS messages; they use the *BE variants below
// so that byte order lives in this one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvon {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Encoding into a caller-provided buffer of sufficient size.
void EncodeFixed16(uint8_t* dst, uint16_t value);
void EncodeFixed32(uint8_t* dst, uint32_t value);
void EncodeFixed64(uint8_t* dst, uint64_t value);
void EncodeFixed16BE(uint8_t* dst, uint16_t value);
void EncodeFixed32BE(uint8_t* dst, uint32_t value);
void EncodeFixed64BE(uint8_t* dst, uint64_t value);

// Appending to a byte vector.
void PutFixed8(Bytes* dst, uint8_t value);
void PutFixed16(Bytes* dst, uint16_t value);
void PutFixed32(Bytes* dst, uint32_t value);
void PutFixed64(Bytes* dst, uint64_t value);
void PutFixed16BE(Bytes* dst, uint16_t value);
void PutFixed32BE(Bytes* dst, uint32_t value);
void PutFixed64BE(Bytes* dst, uint64_t value);
void PutBytes(Bytes* dst, ByteView bytes);
void PutBytes(Bytes* dst, std::string_view bytes);
// A 32-bit length followed by the bytes. The caller keeps strings below 4 GiB.
void PutLengthPrefixed32(Bytes* dst, std::string_view bytes);

// Decoding from a buffer that holds at least the field's width.
uint16_t DecodeFixed16(const uint8_t* src);
uint32_t DecodeFixed32(const uint8_t* src);
uint64_t DecodeFixed64(const uint8_t* src);
uint16_t DecodeFixed16BE(const uint8_t* src);
uint32_t DecodeFixed32BE(const uint8_t* src);
uint64_t DecodeFixed64BE(const uint8_t* src);

// Reads fields front to back from a borrowed buffer and never past its end.
// Every Read* returns false, consuming nothing, when fewer bytes remain than
// the field needs; lengths are compared against what remains, so a length
// taken from untrusted input cannot wrap around or over-allocate.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}
    ByteReader(const uint8_t* data, size_t size) : data_(data, size) {}

    size_t remaining() const { return data_.size() - pos_; }
    size_t position() const { return pos_; }
    bool empty() const { return remaining() == 0; }

    bool ReadFixed8(uint8_t* out);
    bool ReadFixed16(uint16_t* out);
    bool ReadFixed32(uint32_t* out);
    bool ReadFixed64(uint64_t* out);
    bool ReadFixed16BE(uint16_t* out);
    bool ReadFixed32BE(uint32_t* out);
    bool ReadFixed64BE(uint64_t* out);
    bool ReadBytes(uint64_t count, ByteView* out);
    bool ReadBytes(uint64_t count, Bytes* out);
    bool ReadString(uint64_t count, std::string* out);
    bool Skip(uint64_t count);
    // Everything not yet read.
    ByteView Rest() const { return data_.subspan(pos_); }

private:
    const uint8_t* Take(uint64_t count);
    template <typename T>
    bool ReadDecoded(T* out, T (*decode)(const uint8_t*)) {
        const uint8_t* p = Take(sizeof(T));
        if (p) *out = decode(p);
        return p != nullptr;
    }

    ByteView data_;
    size_t pos_ = 0;
};

// Upper-case hexadecimal, each byte followed by one blank ("0A FF 00 ").
std::string HexDump(ByteView bytes);

}  // namespace kvon
