// Helpers for tables of byte forms: hex text to bytes, encoding and decoding
// without their debug lines, and the message a decoder must give for every
// prefix of a valid form.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/coding.h"
#include "support/byte_text.h"
#include "sync/log_capture.h"

namespace kvon::test {

// Form::deserialize and Form::serialize, with their debug lines kept out
// of the test's output.
template <typename Form>
Form decodeQuietly(const Bytes& bytes) {
    std::optional<Form> out;
    quietly([&] { out.emplace(Form::deserialize(bytes)); });
    return std::move(*out);
}

template <typename Form>
Bytes encodeQuietly(const Form& form) {
    Bytes out;
    quietly([&] { out = form.serialize(); });
    return out;
}

// The decoder's message for bytes, or "(decoded)" when they decode.
template <typename Form>
std::string decodeError(const Bytes& bytes) {
    try {
        decodeQuietly<Form>(bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(decoded)";
}

// A malformed form and the message its decoder must refuse it with.
struct Refusal {
    std::string name;
    Bytes bytes;
    std::string message;
};

// Every case is refused with exactly its message, and a refused decode
// writes no debug line.
template <typename Form>
void expectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        std::string message = "(decoded)";
        const auto log = captureLog([&] {
            try {
                Form::deserialize(c.bytes);
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_TRUE(log.empty()) << c.name << ": a refused decode logs nothing";
    }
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
