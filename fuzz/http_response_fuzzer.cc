// An origin's HTTP response as the serving node's client gathers it read by
// read and takes its body. Whatever the split into reads, the result is the
// one the whole response calls for: the bytes after the first blank line
// (or the whole response when there is none) when it fits the limits, and
// nothing when it does not. Only a response whose header block alone runs
// past the limits may go either way, depending on where the reads end.
//
// Input: read size (u8), body limit (u8), header limit (u8), then the
// response.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "fuzz_support.h"
#include "upstream/local_http_client.h"

using namespace kvon;

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

struct Outcome {
    std::optional<std::string> result;
    bool eitherWay = false;  // refusal is also right
};

Outcome expectedOutcome(const std::string& response, const HttpFetchLimits& limits) {
    const size_t separator = response.find(kBlankLine);
    if (separator == std::string::npos) {
        if (response.size() > limits.maxBodyBytes) return {};
        return {response.empty() ? std::nullopt : std::optional(response)};
    }
    const size_t bodyStart = separator + kBlankLine.size();
    if (response.size() - bodyStart > limits.maxBodyBytes) return {};
    // Reads that end before the blank line has arrived may already hold more
    // than body and headers together may take.
    const bool eitherWay = bodyStart - 1 > limits.maxBodyBytes + limits.maxHeaderBytes;
    return {response.substr(bodyStart), eitherWay};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t readSize = 1 + data[0] % 64;
    HttpFetchLimits limits;
    limits.maxBodyBytes = data[1];
    limits.maxHeaderBytes = data[2];
    const std::string response = fuzz::textOf(data + 3, size - 3);

    // Reads of readSize, half of it and one byte in turn, as a socket may
    // deliver them; the gatherer decides when to stop reading.
    HttpResponseGatherer gatherer(limits);
    const size_t pattern[] = {readSize, readSize / 2 + 1, 1};
    size_t offset = 0;
    for (size_t turn = 0; offset < response.size(); ++turn) {
        const size_t length = std::min(pattern[turn % 3], response.size() - offset);
        const bool more = gatherer.append(std::string_view(response).substr(offset, length));
        offset += length;
        if (!more) break;
    }
    std::optional<std::string> gathered = gatherer.take();
    const std::optional<std::string> result =
        gathered ? parseHttpResponse(std::move(*gathered)) : std::nullopt;

    const Outcome expected = expectedOutcome(response, limits);
    if (expected.eitherWay && !result) return 0;
    FUZZ_CHECK(result == expected.result,
               fmt::format("got {}, expected {}", result ? "a body" : "nothing",
                           expected.result ? "a body" : "nothing"));
    return 0;
}
