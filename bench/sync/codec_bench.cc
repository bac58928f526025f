// The byte forms of the sync model, encoded and decoded, next to a plain
// memcpy of the same bytes: the floor of any pass that has to produce or
// take in every byte once. In the same run:
//   DeltaEncode / DeltaDecode / DeltaCopy                 a request delta as the gateway sends it
//   ResponseEncode / ResponseDecode / ResponseCopy        a full reply, body 1 KiB to 1 MiB
//   IncrementalEncode / IncrementalDecode / IncrementalCopy
//                                                         1 to 10,000 changed lines of ~80 bytes
//   DebugLine                                             one debug line alone
// Every encode logs one debug line and every decode one or two (the decoded
// object's constructor logs too), so small forms cost about as much as their
// debug lines: DebugLine is there to read the small figures against.
// The lines go to standard output and VESKCore.log: run from a scratch
// directory with standard output redirected and --benchmark_out.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <random>
#include <string>

#include "core/log.h"
#include "sync/delta.h"
#include "sync/incremental_delta.h"
#include "sync/response_delta.h"

namespace kvon {
namespace {

constexpr const char* kPageType = "text/html; charset=utf-8";

// Text that looks like a page's lines: lower-case words and spaces.
std::string pageText(size_t size, std::mt19937& random) {
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i)
        text[i] = (i % 80 == 79) ? '\n' : (i % 7 == 6 ? ' ' : static_cast<char>(letter(random)));
    return text;
}

// Copies the bytes into a buffer sized once, outside the loop.
void copyLoop(benchmark::State& state, const Bytes& bytes) {
    Bytes target(bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["wire_bytes"] = static_cast<double>(bytes.size());
}

template <typename Form>
void encodeLoop(benchmark::State& state, const Form& form) {
    size_t size = 0;
    for (auto _ : state) {
        Bytes bytes = form.serialize();
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["wire_bytes"] = static_cast<double>(size);
}

template <typename Form>
void decodeLoop(benchmark::State& state, const Bytes& bytes) {
    for (auto _ : state) {
        Form form = Form::deserialize(bytes);
        benchmark::DoNotOptimize(&form);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["wire_bytes"] = static_cast<double>(bytes.size());
}

// A request delta as the gateway makes one for a session moving between pages.
const Delta& requestDelta() {
    static const Delta delta(Uuid{}, 17, "/catalogue/page-17.html", "/catalogue/page-18.html",
                             "http", "origin.test", "/catalogue/page-18.html", 3);
    return delta;
}

void BM_DeltaEncode(benchmark::State& state) {
    encodeLoop(state, requestDelta());
}
void BM_DeltaDecode(benchmark::State& state) {
    decodeLoop<Delta>(state, requestDelta().serialize());
}
void BM_DeltaCopy(benchmark::State& state) {
    copyLoop(state, requestDelta().serialize());
}

ResponseDelta fullReply(size_t bodySize) {
    std::mt19937 random(7);
    return ResponseDelta(200, 200, kPageType, pageText(bodySize, random));
}

void BM_ResponseEncode(benchmark::State& state) {
    encodeLoop(state, fullReply(static_cast<size_t>(state.range(0))));
}
void BM_ResponseDecode(benchmark::State& state) {
    decodeLoop<ResponseDelta>(state, fullReply(static_cast<size_t>(state.range(0))).serialize());
}
void BM_ResponseCopy(benchmark::State& state) {
    copyLoop(state, fullReply(static_cast<size_t>(state.range(0))).serialize());
}

// Changed lines spread over a page of ten times as many lines, keyed the
// way the payload indexer keys them.
IncrementalDelta changedLines(size_t entries) {
    std::mt19937 random(11);
    ItemMap items;
    for (size_t i = 0; i < entries; ++i) {
        std::string line = pageText(80, random);
        line.pop_back();  // the indexer's values carry no line feed
        items.emplace(fmt::format("line:{}", i * 10), std::move(line));
    }
    return IncrementalDelta(200, 1, 2, 200, kPageType, std::move(items));
}

void BM_IncrementalEncode(benchmark::State& state) {
    encodeLoop(state, changedLines(static_cast<size_t>(state.range(0))));
}
void BM_IncrementalDecode(benchmark::State& state) {
    decodeLoop<IncrementalDelta>(state,
                                 changedLines(static_cast<size_t>(state.range(0))).serialize());
}
void BM_IncrementalCopy(benchmark::State& state) {
    copyLoop(state, changedLines(static_cast<size_t>(state.range(0))).serialize());
}

void BM_DebugLine(benchmark::State& state) {
    for (auto _ : state)
        logDebug("ResponseDelta",
                 fmt::format("Serialized response delta: wire={} bytes, payload={} bytes, "
                             "overhead={} bytes",
                             1066, 1024, 42));
}

void bodySizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {1 << 10, 100 << 10, 1 << 20}) b->Arg(size);
}
void entryCounts(benchmark::internal::Benchmark* b) {
    for (int64_t entries : {1, 100, 10000}) b->Arg(entries);
}

BENCHMARK(BM_DeltaEncode);
BENCHMARK(BM_DeltaDecode);
BENCHMARK(BM_DeltaCopy);
BENCHMARK(BM_ResponseEncode)->Apply(bodySizes);
BENCHMARK(BM_ResponseDecode)->Apply(bodySizes);
BENCHMARK(BM_ResponseCopy)->Apply(bodySizes);
BENCHMARK(BM_IncrementalEncode)->Apply(entryCounts);
BENCHMARK(BM_IncrementalDecode)->Apply(entryCounts);
BENCHMARK(BM_IncrementalCopy)->Apply(entryCounts);
BENCHMARK(BM_DebugLine);

}  // namespace
}  // namespace kvon
