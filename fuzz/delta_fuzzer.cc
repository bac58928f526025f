// The request delta as the serving node reads it off the link and the delta
// registry reads it from deltas.db. Any bytes either decode or are refused
// with one of the decoder's own messages, and a decoded delta encodes back
// to the bytes it was read from.
#include <algorithm>
#include <optional>

#include "fuzz_support.h"
#include "sync/delta.h"

using namespace kvon;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input = fuzz::bytesOf(data, size);
    std::optional<Delta> delta;
    const bool decoded = fuzz::decodesOrRefuses([&] { delta.emplace(Delta::deserialize(input)); },
                                                {
                                                    "Delta::deserialize: insufficient data",
                                                    "Delta::deserialize: oldValue overflow",
                                                    "Delta::deserialize: missing newLen",
                                                    "Delta::deserialize: newValue overflow",
                                                    "Delta::deserialize: missing protoLen",
                                                    "Delta::deserialize: protocol overflow",
                                                    "Delta::deserialize: missing urlLen",
                                                    "Delta::deserialize: url overflow",
                                                    "Delta::deserialize: missing uriLen",
                                                    "Delta::deserialize: uri overflow",
                                                });
    if (!decoded) return 0;
    FUZZ_CHECK(size >= 44, "a form shorter than 44 bytes decoded");

    // Everything up to the end of uri comes back byte for byte; the cached
    // version is the 8 bytes after it, or 0 when fewer than 8 follow.
    const Bytes encoded = delta->serialize();
    const size_t fields = encoded.size() - 8;
    FUZZ_CHECK(
        fields <= size && std::equal(encoded.begin(), encoded.begin() + fields, input.begin()),
        "re-encoded fields differ from the input");
    if (size - fields >= 8) {
        FUZZ_CHECK(std::equal(encoded.begin() + fields, encoded.end(), input.begin() + fields),
                   "cached version differs from the input's");
    } else {
        FUZZ_CHECK(delta->cachedVersion == 0, "a cut cached version did not read as 0");
    }
    FUZZ_CHECK(Delta::deserialize(encoded) == *delta, "decode of encode differs");
    return 0;
}
