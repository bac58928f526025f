// Replacing a file's contents so that a crash at any moment leaves either
// the old complete file or the new complete one.
#pragma once

#include <string>

#include "core/coding.h"

namespace murkdb {

// Writes bytes to a temporary file beside path (<path>.tmp), flushes it to disk, renames
// it over path and syncs the directory. Missing parent directories are
// created. Returns false when any step fails; the temporary file is removed.
bool replaceFileAtomically(const std::string& path, kvon::ByteView bytes);

// Reads a whole file. Returns false when it cannot be opened or read.
bool readWholeFile(const std::string& path, kvon::Bytes* out);

}  // namespace murkdb
