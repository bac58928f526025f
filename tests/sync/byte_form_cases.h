// Helpers for tables of byte forms: hex text to bytes, and the message a
// decoder must give for every prefix of a valid form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/coding.h"

namespace kvon::test {

// "CA 00 0a" -> {0xCA, 0x00, 0x0A}; blanks are ignored.
inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c == ' ') continue;
        digits.push_back(c);
        if (digits.size() == 2) {
            out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One field of a form, front to back, with the message a decoder gives when
// the data ends inside it (nothing: the prefix still decodes).
struct FieldCut {
    size_t size;
    std::optional<std::string> message;
};

// What decoding the first n bytes must give: the short-data message below
// the minimum size, else the message of the field the data ends in.
inline std::optional<std::string> expectedForPrefix(const std::vector<FieldCut>& layout, size_t n,
                                                    size_t minimum, const std::string& tooShort) {
    if (n < minimum) return tooShort;
    size_t end = 0;
    for (const FieldCut& field : layout) {
        end += field.size;
        if (n < end) return field.message;
    }
    return std::nullopt;
}

// The bytes of a form cut to its first n bytes.
inline Bytes prefix(const Bytes& form, size_t n) {
    return Bytes(form.begin(), form.begin() + n);
}

}  // namespace kvon::test
