// What the requesting node does with an incremental reply once it decodes:
// the peer's change entries applied to the cached body's line items and
// the body rebuilt from them; and the serving node's side of the same
// vocabulary, which splits bodies into items and diffs them.
//
// Input (FuzzedDataProvider): the cached body, a new body, then the peer's
// change entries.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <string>

#include "fuzz_support.h"
#include "upstream/body_rebuild.h"
#include "upstream/payload_indexer.h"

using namespace kvon;

namespace {

// One item per LF-terminated line, and the text after the last LF when there
// is any, keyed "line:N".
ItemMap itemsByHand(const std::string& body) {
    ItemMap items;
    uint64_t line = 0;
    size_t start = 0;
    while (start < body.size()) {
        size_t stop = body.find('\n', start);
        if (stop == std::string::npos) stop = body.size();
        items["line:" + std::to_string(line++)] = body.substr(start, stop - start);
        start = stop + 1;
    }
    return items;
}

// "line:" and a decimal number of 1 to 19 digits without leading zeros (the
// indexer's own rule: every such number fits 64 bits).
std::optional<uint64_t> lineByHand(const std::string& key) {
    if (key.rfind("line:", 0) != 0 || key.size() == 5 || key.size() > 5 + 19) return std::nullopt;
    const std::string digits = key.substr(5);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string cached = in.ConsumeRandomLengthString(4096);
    const std::string current = in.ConsumeRandomLengthString(4096);
    ItemMap peerChanges;
    while (in.remaining_bytes() > 0 && peerChanges.size() < 64) {
        std::string key = in.ConsumeRandomLengthString(32);
        peerChanges[std::move(key)] = in.ConsumeRandomLengthString(64);
    }

    const ItemMap cachedItems = PayloadIndexer::index(cached);
    const ItemMap currentItems = PayloadIndexer::index(current);
    FUZZ_CHECK(cachedItems == itemsByHand(cached), "index");
    FUZZ_CHECK(rebuildBody(cached, cachedItems) == cached, "a body rebuilt from its own items");

    // The serving node's diff, applied on the requesting node, gives the
    // new items as far as blank lines go: an empty value means removal, so
    // blank lines may be lost or kept, which is why the serving node checks
    // a plan before it sends one.
    auto withoutBlanks = [](ItemMap items) {
        std::erase_if(items, [](const auto& item) { return item.second.empty(); });
        return items;
    };
    const ItemMap changes = PayloadIndexer::diff(cachedItems, currentItems);
    FUZZ_CHECK(
        withoutBlanks(PayloadIndexer::apply(cachedItems, changes)) == withoutBlanks(currentItems),
        "diff then apply");

    // Whatever a peer sends is applied and rebuilt without harm, and every
    // key is read as a line number exactly when it is one.
    const ItemMap applied = PayloadIndexer::apply(cachedItems, peerChanges);
    size_t bound = 1;
    for (const auto& [key, value] : applied) {
        bound += value.size() + 1;
        const std::optional<uint64_t> line = PayloadIndexer::lineOf(key);
        FUZZ_CHECK(line == lineByHand(key), "lineOf " + key);
        if (line) FUZZ_CHECK(PayloadIndexer::keyFor(*line) == key, "keyFor");
    }
    FUZZ_CHECK(rebuildBody(cached, applied).size() <= bound, "rebuilt body size");
    return 0;
}
