// The incremental reply body as the requesting node decodes it. Any bytes
// either decode or are refused with one of the decoder's own messages, and
// a decoded delta survives encoding and decoding again unchanged.
#include <algorithm>
#include <optional>

#include "fuzz_support.h"
#include "sync/incremental_delta.h"

using namespace kvon;

namespace {

// stateId, two versions, status, content type length.
constexpr size_t kHeadSize = 3 * 8 + 2 + 4;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input = fuzz::bytesOf(data, size);
    std::optional<IncrementalDelta> delta;
    const bool decoded =
        fuzz::decodesOrRefuses([&] { delta.emplace(IncrementalDelta::deserialize(input)); },
                               {
                                   "IncrementalDelta::deserialize: insufficient data",
                                   "IncrementalDelta::deserialize: contentType overflow",
                                   "IncrementalDelta::deserialize: missing entry count",
                                   "IncrementalDelta::deserialize: key overflow",
                                   "IncrementalDelta::deserialize: key data overflow",
                                   "IncrementalDelta::deserialize: val overflow",
                                   "IncrementalDelta::deserialize: val data overflow",
                               });
    if (!decoded) return 0;

    // Repeated keys collapse and entries come out sorted, so only the fixed
    // fields and the content type must come back byte for byte; the whole
    // value must survive a second round.
    const Bytes encoded = delta->serialize();
    const size_t head = kHeadSize + delta->contentType.size();
    FUZZ_CHECK(head <= size && std::equal(encoded.begin(), encoded.begin() + head, input.begin()),
               "re-encoded fixed fields differ from the input");
    FUZZ_CHECK(encoded.size() <= size, "re-encoded delta is longer than its input");
    FUZZ_CHECK(IncrementalDelta::deserialize(encoded) == *delta, "decode of encode differs");
    return 0;
}
