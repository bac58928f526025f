// What every fuzz target shares: a quiet debug log, checks that stop the
// run with a message (so libFuzzer keeps the input), and the screening of
// decoder errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/coding.h"

namespace kvon::fuzz {

// The debug log goes to standard output and to VESKCore.log in the working
// directory; over millions of runs both only slow the fuzzer down and fill
// the disk. Standard output is sent to /dev/null, and the log file is opened
// once from an empty directory in which VESKCore.log is a link to /dev/null,
// so the process keeps that handle for good. VESK_FUZZ_VERBOSE=1 keeps both.
void silenceLogs();

// A directory of this process's own, removed with everything in it at exit.
const std::string& scratchDir();

// Reports the failed check and aborts, which libFuzzer records as a crash.
[[noreturn]] void checkFailed(const char* condition, const char* file, int line,
                              const std::string& detail);

// Runs decode and returns true when it produced a value. A refusal must be
// an Error carrying exactly one of the given messages; any other exception
// is a finding and is let through, so that it ends the run.
template <typename Error = std::runtime_error, typename Decode>
bool decodesOrRefuses(Decode&& decode, std::initializer_list<std::string_view> messages) {
    try {
        decode();
        return true;
    } catch (const Error& e) {
        const std::string_view message = e.what();
        for (std::string_view allowed : messages) {
            if (message == allowed) return false;
        }
        checkFailed("refusal message is one of the decoder's own", __FILE__, __LINE__,
                    std::string(message));
    }
}

inline Bytes bytesOf(const uint8_t* data, size_t size) {
    return Bytes(data, data + size);
}

inline std::string textOf(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace kvon::fuzz

#define FUZZ_CHECK(condition, detail)                                                        \
    do {                                                                                     \
        if (!(condition)) ::kvon::fuzz::checkFailed(#condition, __FILE__, __LINE__, detail); \
    } while (0)
