#pragma once

#include <string>

#include "murkdb/murkdb.h"

namespace kvon {

// Prints a header, one line per record (16-byte records as UUIDs, others as
// a hex dump) and a footer.
void dump_db(const std::string& name, const murkdb::MurkDB& store);

}  // namespace kvon
