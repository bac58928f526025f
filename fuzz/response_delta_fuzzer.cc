// The full reply body as the requesting node decodes it. Any bytes either
// decode or are refused with one of the decoder's own messages, and a
// decoded reply encodes back to the bytes it was read from.
#include <algorithm>
#include <optional>

#include "fuzz_support.h"
#include "sync/response_delta.h"

using namespace kvon;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes input = fuzz::bytesOf(data, size);
    std::optional<ResponseDelta> response;
    const bool decoded =
        fuzz::decodesOrRefuses([&] { response.emplace(ResponseDelta::deserialize(input)); },
                               {
                                   "ResponseDelta::deserialize: insufficient data",
                                   "ResponseDelta::deserialize: contentType overflow",
                                   "ResponseDelta::deserialize: missing bodyLen",
                                   "ResponseDelta::deserialize: body overflow",
                               });
    if (!decoded) return 0;

    const Bytes encoded = response->serialize();
    FUZZ_CHECK(encoded.size() ==
                   ResponseDelta::kFixedSize + response->contentType.size() + response->body.size(),
               "encoded size");
    FUZZ_CHECK(encoded.size() <= size && std::equal(encoded.begin(), encoded.end(), input.begin()),
               "re-encoded reply differs from the input");
    FUZZ_CHECK(ResponseDelta::deserialize(encoded) == *response, "decode of encode differs");
    return 0;
}
