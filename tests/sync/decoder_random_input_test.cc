// Decoders see bytes straight from the network: whatever they are given, a
// decoder either returns a value or throws std::runtime_error, and never
// reads outside its buffer (run under AddressSanitizer to check the latter).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "sync/delta.h"
#include "sync/incremental_delta.h"
#include "sync/log_capture.h"
#include "sync/response_delta.h"
#include "sync/response_frame.h"

namespace kvon {
namespace {

using Decoder = std::function<void(const Bytes&)>;

// Valid forms with a few bytes overwritten, cut short or extended.
Bytes mutate(const Bytes& valid, std::mt19937& rng) {
    Bytes bytes = valid;
    std::uniform_int_distribution<int> byte(0, 255);
    // Between one and four positions get a random byte, and a position may be hit twice. The
    // emptiness check matters because on an empty vector size-1 would wrap and give an index range
    // past the end.
    const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
        bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng)] =
            static_cast<uint8_t>(byte(rng));
    }
    // Then one of three equally likely shapes: truncation to any length from 0 to the full size
    // (full size leaves it whole), one to eight random bytes appended, or no change in length.
    switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0:
            bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size())(rng));
            break;
        case 1:
            for (int i = std::uniform_int_distribution<int>(1, 8)(rng); i > 0; --i)
                bytes.push_back(static_cast<uint8_t>(byte(rng)));
            break;
        default:
            break;
    }
    return bytes;
}

TEST(DecoderRandomInputTest, MutatedFormsDecodeOrThrowRuntimeError) {
    Bytes delta, response, incremental;
    test::quietly([&] {
        delta = Delta(1, "/old", "/new", "http", "example.org", "/new", 4).serialize();
        response = ResponseDelta(202, 200, "text/plain", "line one\nline two").serialize();
        incremental =
            IncrementalDelta(202, 4, 5, 200, "text/html", {{"line:0", "a"}, {"line:7", ""}})
                .serialize();
    });
    const std::vector<std::pair<Bytes, Decoder>> decoders = {
        {delta, [](const Bytes& b) { Delta::deserialize(b); }},
        {response, [](const Bytes& b) { ResponseDelta::deserialize(b); }},
        {incremental, [](const Bytes& b) { IncrementalDelta::deserialize(b); }},
        {Bytes(16, 0), [](const Bytes& b) { readNoChangeBody(b); }},
    };
    // The fixed seed makes all 12,000 inputs (3,000 for each of the four decoders) the same on
    // every run, so a failing input comes back when the test is rerun.
    std::mt19937 rng(20240517);
    int decoded = 0, refused = 0;
    test::quietly([&] {
        for (const auto& [valid, decode] : decoders) {
            for (int round = 0; round < 3000; ++round) {
                try {
                    decode(mutate(valid, rng));
                    ++decoded;
                } catch (const std::runtime_error&) {
                    ++refused;
                }
            }
        }
    });
    // Both counts above zero show that the mutations reach accepted and refused inputs alike. Any
    // exception other than std::runtime_error is rethrown by quietly and fails the test.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kvon
