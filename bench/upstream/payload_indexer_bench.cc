// Line items of a 10 MiB body of about 200,000 lines, against a plain memchr
// scan that counts the same lines: the floor any line-splitting pass pays.
//
// The indexer logs one debug line per call; run from a scratch directory so
// that its VESKCore.log lands there. Standard output carries those lines,
// so the results are reported on standard error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <utility>

#include "upstream/payload_indexer.h"

namespace kvon {
namespace {

constexpr size_t kBodyBytes = 10 * 1024 * 1024;
constexpr size_t kChangeEvery = 100;  // 1% of the lines differ between versions

std::string makeLine(std::mt19937& random) {
    std::uniform_int_distribution<int> length(20, 84);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string line(static_cast<size_t>(length(random)), ' ');
    for (char& c : line) c = static_cast<char>(letter(random));
    return line;
}

struct Corpus {
    std::string body;     // version 1
    std::string changed;  // version 2: every 100th line rewritten
    ItemMap base, current, changes;

    Corpus() {
        std::mt19937 random(42);
        size_t line = 0;
        while (body.size() < kBodyBytes) {
            std::string text = makeLine(random);
            body += text + "\n";
            changed += (line % kChangeEvery == 0 ? text + "!" : text) + "\n";
            ++line;
        }
        base = PayloadIndexer::index(body);
        current = PayloadIndexer::index(changed);
        changes = PayloadIndexer::diff(base, current);
    }
};

const Corpus& corpus() {
    static const Corpus instance;
    return instance;
}

size_t countLines(const std::string& body) {
    size_t lines = 0;
    const char* p = body.data();
    const char* const end = p + body.size();
    while (p < end) {
        const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p));
        ++lines;
        if (!found) break;
        p = static_cast<const char*>(found) + 1;
    }
    return lines;
}

void setCounters(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().body.size()));
    state.counters["lines"] = static_cast<double>(corpus().base.size());
}

void BM_MemchrScan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(countLines(corpus().body));
    setCounters(state);
}

// Runs make() timed and drops its result untimed: the operations build
// item maps, and freeing 200,000 entries is the owner's cost, not theirs.
template <typename Make>
void timeBuilding(benchmark::State& state, Make make) {
    for (auto _ : state) {
        auto result = make();
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        { auto dropped = std::move(result); }
        state.ResumeTiming();
    }
    setCounters(state);
}

// The floor of every operation that returns a fresh item map of the body:
// the same entries, allocations and bytes, with nothing to find or compare.
void BM_CopyItems(benchmark::State& state) {
    timeBuilding(state, [] { return ItemMap(corpus().base); });
}

void BM_Index(benchmark::State& state) {
    timeBuilding(state, [] { return PayloadIndexer::index(corpus().body); });
}

void BM_Diff(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(PayloadIndexer::diff(corpus().base, corpus().current));
    }
    setCounters(state);
    state.counters["changes"] = static_cast<double>(corpus().changes.size());
}

void BM_Apply(benchmark::State& state) {
    timeBuilding(state, [] { return PayloadIndexer::apply(corpus().base, corpus().changes); });
}

void BM_Rehydrate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(PayloadIndexer::rehydrate(corpus().base));
    setCounters(state);
}

BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyItems)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Index)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rehydrate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvon

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kvon::corpus();  // built once, outside every timed loop
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
