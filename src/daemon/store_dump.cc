/*
 * Prints every record of a store for inspection, choosing each record's format from its size as
 * for_each visits it.
 */
#include "daemon/store_dump.h"

#include <fmt/format.h>

#include "core/identifiable.h"
#include "core/log.h"

namespace kvon {

void dump_db(const std::string& name, const murkdb::MurkDB& store) {
    printLine(fmt::format("──── {} ({} records) ────", name, store.count()));
    store.for_each([](const murkdb::Record& record) {
        // Only records of exactly 16 bytes are shown as UUIDs; any other length, including zero,
        // gets the hex dump.
        if (record.data.size() == 16) {
            printLine(fmt::format("  [id={}] UUID: {}", record.id,
                                  Identifiable::uuid_to_string(
                                      Identifiable::uuid_from_bytes(record.data))));
        } else {
            printLine(fmt::format("  [id={}] {} bytes: {}", record.id, record.data.size(),
                                  HexDump(record.data)));
        }
    });
    printLine("──────────────────────────────────");
}

}  // namespace kvon
