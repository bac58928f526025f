#include "core/identifiable.h"

#include <fmt/format.h>

#include <cstdio>
#include <random>
#include <stdexcept>


namespace kvon {

namespace {

// Reads 16 bytes from /dev/urandom, completing short reads; false when the
// device cannot be opened.
bool readUrandom(Uuid& out) {
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (!f) return false;
    size_t got = 0;
    while (got < out.size()) {
        size_t n = std::fread(out.data() + got, 1, out.size() - got, f);
        if (n == 0) break;  // the bytes not read stay zero
        got += n;
    }
    std::fclose(f);
    // True is returned even after a short read, so the random_device fallback runs only when the
    // open fails.
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// These are the C locale's white-space characters: blank, plus tab through carriage return (9 to
// 13).
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads one "%2x" field: white space skipped, then one or two hex digits.
bool scanHexField(const std::string& text, size_t& pos, uint8_t& out) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos >= text.size() || hexValue(text[pos]) < 0) return false;
    int value = hexValue(text[pos++]);
    // A second digit is consumed only when one follows, as with %2x: "a-" yields 0x0A and stops
    // before the dash.
    if (pos < text.size() && hexValue(text[pos]) >= 0) value = value * 16 + hexValue(text[pos++]);
    out = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

Uuid Identifiable::generate_uuid() {
    Uuid bytes{};
    if (!readUrandom(bytes)) {
        std::random_device device;
        // Only the low 8 bits of each 32-bit draw are kept.
        for (auto& b : bytes) b = static_cast<uint8_t>(device() & 0xFF);
    }
    // The high nibble of byte 6 becomes 4, the version: 0xAB turns into 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10, the variant: 0xFF turns into 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::string Identifiable::uuid_to_string(const Uuid& b) {
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
        "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
}

Uuid Identifiable::uuid_from_string(const std::string& text) {
    // Only the total length is checked up front; each field's position comes from the scan itself.
    if (text.size() != 36) throw std::invalid_argument("UUID string must be 36 characters");
    // Dashes follow fields 4, 6, 8 and 10 (1-based), as in the text form.
    Uuid bytes{};
    size_t pos = 0;
    for (size_t field = 0; field < bytes.size(); ++field) {
        // The dash is looked for at the current scan position, not at a fixed column. In the
        // 8-4-4-4-12 layout, it comes before 0-based bytes 4, 6, 8 and 10.
        if (field == 4 || field == 6 || field == 8 || field == 10) {
            if (pos >= text.size() || text[pos] != '-') throw std::invalid_argument("Invalid UUID format");
            ++pos;
        }
        if (!scanHexField(text, pos, bytes[field])) throw std::invalid_argument("Invalid UUID format");
    }
    return bytes;
}

Bytes Identifiable::uuid_as_bytes(const Uuid& bytes) { return Bytes(bytes.begin(), bytes.end()); }

Uuid Identifiable::uuid_from_bytes(const Bytes& bytes) {
    if (bytes.size() != 16) throw std::invalid_argument("UUID bytes must be exactly 16 bytes");
    Uuid out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace kvon
