// Whole-file reads and writes for the targets that feed files to the code.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"

namespace kvon::fuzz {

inline void writeWholeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good(), "writing " + path);
}

inline Bytes readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    FUZZ_CHECK(in.good(), "reading " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kvon::fuzz
