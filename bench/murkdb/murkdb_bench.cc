// The record store saving and loading 100,000 records of 80 bytes (about
// the size of a stored request delta), next to moving the same file bytes
// with single system calls. In the same run:
//   Save             MurkDB::flush: encode the chain, write, fsync, rename, sync the directory
//   BareWrite        one write() of the same bytes into a truncated file
//   BareWriteDurable one write() with the store's durability steps around it
//                    (temporary file, fsync, rename, directory fsync)
//   Load             constructing a store on the file: read, check and link every record
//   BareRead         one read() of the same bytes into a buffer sized once
// Save against BareWriteDurable is what the store's encoding costs; against
// BareWrite, what its crash safety costs on top.
//
// The store prints a progress line per save and load on standard output;
// its files go to murkdb-bench/ under the current directory, so run this
// from a scratch directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/unique_fd.h"
#include "murkdb/murkdb.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kRecords = 100000;
constexpr size_t kRecordBytes = 80;
const std::string kDir = "murkdb-bench";

std::string fileIn(const std::string& name) {
    return kDir + "/" + name;
}

// One store of kRecords records on save.db, built once and saved once, so
// that the file the other benchmarks move is the store's own. It is never
// destroyed: its closing save would only rewrite the file once more.
murkdb::MurkDB& savedStore() {
    static murkdb::MurkDB* store = [] {
        fs::create_directories(kDir);
        fs::remove(fileIn("save.db"));
        auto* db = new murkdb::MurkDB(fileIn("save.db"));
        std::mt19937 random(3);
        for (size_t i = 0; i < kRecords; ++i) {
            kvon::Bytes data(kRecordBytes);
            for (auto& byte : data) byte = static_cast<uint8_t>(random());
            db->insert(std::move(data));
        }
        db->flush();
        return db;
    }();
    return *store;
}

size_t fileSize() {
    return static_cast<size_t>(fs::file_size(fileIn("save.db")));
}

const kvon::Bytes& fileBytes() {
    static const kvon::Bytes bytes = [] {
        savedStore();
        kvon::Bytes contents(fileSize());
        kvon::UniqueFd fd(::open(fileIn("save.db").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::read(fd.get(), contents.data(), contents.size()) !=
                       static_cast<ssize_t>(contents.size()))
            contents.clear();
        return contents;
    }();
    return bytes;
}

void setCounters(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
    state.counters["file_bytes"] = static_cast<double>(fileSize());
}

void BM_Save(benchmark::State& state) {
    murkdb::MurkDB& store = savedStore();
    for (auto _ : state)
        if (!store.flush()) state.SkipWithError("save failed");
    setCounters(state);
}

bool writeOnce(const std::string& path, const kvon::Bytes& bytes, bool durable) {
    kvon::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return false;
    return !durable || ::fsync(fd.get()) == 0;
}

void BM_BareWrite(benchmark::State& state) {
    const kvon::Bytes& bytes = fileBytes();
    for (auto _ : state)
        if (!writeOnce(fileIn("bare.db"), bytes, false)) state.SkipWithError("write failed");
    setCounters(state);
}

void BM_BareWriteDurable(benchmark::State& state) {
    const kvon::Bytes& bytes = fileBytes();
    const std::string target = fileIn("durable.db");
    const std::string temp = target + ".tmp";
    for (auto _ : state) {
        bool ok = writeOnce(temp, bytes, true) && ::rename(temp.c_str(), target.c_str()) == 0;
        kvon::UniqueFd dir(::open(kDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!ok || !dir || ::fsync(dir.get()) != 0) state.SkipWithError("durable write failed");
    }
    setCounters(state);
}

// The store saves itself on destruction; that save is not part of a load,
// so it runs with the clock stopped.
void BM_Load(benchmark::State& state) {
    savedStore();
    for (auto _ : state) {
        auto store = std::make_unique<murkdb::MurkDB>(fileIn("save.db"));
        if (store->count() != kRecords) state.SkipWithError("load lost records");
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    setCounters(state);
}

void BM_BareRead(benchmark::State& state) {
    savedStore();
    kvon::Bytes buffer(fileSize());
    for (auto _ : state) {
        kvon::UniqueFd fd(::open(fileIn("save.db").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd ||
            ::read(fd.get(), buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size()))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    setCounters(state);
}

// A save or a load takes a good part of a second: enough rounds for a stable figure.
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWriteDurable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
