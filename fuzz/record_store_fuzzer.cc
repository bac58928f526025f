// The record store loading a file the daemon finds in its working directory
// (ledger.db, Identities.db, stateregistry.db, deltas.db), and the state
// machine and the node identity taken from it. The store keeps exactly the complete records of
// the file in file order, takes its next id from the header, writes them
// back in the canonical form, and reads that form back unchanged.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/identity_registry.h"
#include "fuzz_support.h"
#include "murkdb/murkdb.h"
#include "support_files.h"
#include "sync/state_machine.h"

using namespace kvon;

namespace {

using Records = std::vector<std::pair<uint64_t, Bytes>>;

struct Parsed {
    uint64_t nextId = 1;
    Records records;
};

// The file read by hand: header, then records up to the first incomplete one.
Parsed parseByHand(const Bytes& file) {
    Parsed parsed;
    if (file.size() < 16) return parsed;
    parsed.nextId = DecodeFixed64(file.data());
    const uint64_t announced = DecodeFixed64(file.data() + 8);
    size_t at = 16;
    for (uint64_t i = 0; i < announced; ++i) {
        if (file.size() - at < 16) break;
        const uint64_t id = DecodeFixed64(file.data() + at);
        const uint64_t length = DecodeFixed64(file.data() + at + 8);
        if (file.size() - at - 16 < length) break;
        const auto begin = file.begin() + static_cast<ptrdiff_t>(at + 16);
        parsed.records.emplace_back(id, Bytes(begin, begin + static_cast<ptrdiff_t>(length)));
        at += 16 + length;
    }
    return parsed;
}

Bytes canonicalFile(const Parsed& parsed) {
    Bytes out;
    PutFixed64(&out, parsed.nextId);
    PutFixed64(&out, parsed.records.size());
    for (const auto& [id, data] : parsed.records) {
        PutFixed64(&out, id);
        PutFixed64(&out, data.size());
        PutBytes(&out, data);
    }
    return out;
}

Records recordsOf(const murkdb::MurkDB& db) {
    Records records;
    db.for_each([&](const murkdb::Record& r) { records.emplace_back(r.id, r.data); });
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes file = fuzz::bytesOf(data, size);
    const std::string path = fuzz::scratchDir() + "/store.db";
    fuzz::writeWholeFile(path, file);
    const Parsed expected = parseByHand(file);
    {
        murkdb::MurkDB db(path);
        FUZZ_CHECK(recordsOf(db) == expected.records, "loaded records");
        FUZZ_CHECK(db.count() == expected.records.size(), "record count");
        FUZZ_CHECK(db.flush(), "save");
        FUZZ_CHECK(fuzz::readWholeFile(path) == canonicalFile(expected), "saved form");
    }
    {
        murkdb::MurkDB again(path);
        FUZZ_CHECK(recordsOf(again) == expected.records, "records after a save and a load");
        FUZZ_CHECK(again.insert({}) == expected.nextId, "next id");
    }
    {
        // The daemon's machine resumes from the newest record whose first
        // word is its id, 1.
        murkdb::MurkDB db(path);
        const StateMachine machine(0, 1, db);
        const murkdb::Record* own = nullptr;
        db.for_each([&](const murkdb::Record& r) {
            if (!own && r.data.size() >= 4 && DecodeFixed32(r.data.data()) == 1) own = &r;
        });
        FUZZ_CHECK(machine.resumed == (own != nullptr), "resumed");
        const uint32_t state =
            own && own->data.size() >= 12 ? DecodeFixed32(own->data.data() + 4) : 0;
        FUZZ_CHECK(machine.currentState == state, "resumed state");
    }
    {
        // Identities.db: record 1 is the node's identity and must be 16
        // bytes; a store without records gets a new one.
        murkdb::MurkDB db(path);
        const murkdb::Record* first = db.find(1);
        const bool usable = db.count() == 0 || !first || first->data.size() == 16;
        const bool loaded = fuzz::decodesOrRefuses<std::invalid_argument>(
            [&] { IdentityRegistry identity(db); }, {"UUID bytes must be exactly 16 bytes"});
        FUZZ_CHECK(loaded == usable, "identity");
    }
    std::filesystem::remove(path);
    return 0;
}
