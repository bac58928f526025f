// The state machine's record as it comes back from stateregistry.db, a file
// that also holds session records and anything else written there. A record
// of this machine sets the state and, when it holds all the entries it
// announces, the table; anything else changes nothing. A loaded machine
// saves a record that loads back to the same state and table.
#include <algorithm>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "murkdb/murkdb.h"
#include "sync/state_machine.h"

using namespace kvon;

namespace {

using Entry = std::tuple<uint32_t, uint32_t, uint32_t>;  // source, trigger, target

struct Table {
    uint32_t state = 0;
    std::vector<Entry> entries;  // sorted, one per (source, trigger)
    bool operator==(const Table&) const = default;
};

// A record of at least 12 bytes read by hand, with its entries when
// withEntries; later entries replace earlier ones of the same source and
// trigger.
Table tableOf(const Bytes& record, bool withEntries = true) {
    Table table;
    table.state = DecodeFixed32(record.data() + 4);
    const uint64_t count = withEntries ? DecodeFixed32(record.data() + 8) : 0;
    std::vector<Entry> all;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = record.data() + 12 + 12 * i;
        all.emplace_back(DecodeFixed32(entry), DecodeFixed32(entry + 4), DecodeFixed32(entry + 8));
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const bool shadowed =
            std::any_of(table.entries.begin(), table.entries.end(), [&](const Entry& e) {
                return std::get<0>(e) == std::get<0>(*it) && std::get<1>(e) == std::get<1>(*it);
            });
        if (!shadowed) table.entries.push_back(*it);
    }
    std::sort(table.entries.begin(), table.entries.end());
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes record = fuzz::bytesOf(data, size);
    // The machine's id is the record's first word, so most inputs are its own.
    const uint32_t machineId = size >= 4 ? DecodeFixed32(data) : 1;
    const uint32_t initialState = 0xC0FFEE;

    murkdb::MurkDB store("");  // no file: memory only
    store.insert(record);
    StateMachine machine(initialState, machineId, store);
    FUZZ_CHECK(machine.resumed == (size >= 4), "resumed");

    // A short record changes nothing; a complete one sets state and table;
    // one that announces more entries than it holds sets the state alone.
    Table expected{initialState, {}};
    if (size >= 12) {
        const uint64_t count = DecodeFixed32(data + 8);
        expected = tableOf(record, /*withEntries=*/size - 12 >= 12 * count);
    }
    const Bytes saved = machine.serialize();
    const Table got = tableOf(saved);
    FUZZ_CHECK(machine.currentState == expected.state && got == expected, "loaded table");
    FUZZ_CHECK(saved.size() == 12 + 12 * got.entries.size(), "saved record size");

    murkdb::MurkDB again("");
    again.insert(saved);
    StateMachine reloaded(0, machineId, again);
    FUZZ_CHECK(reloaded.resumed && reloaded.currentState == expected.state &&
                   tableOf(reloaded.serialize()) == expected,
               "save and load");
    return 0;
}
