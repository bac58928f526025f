/*
 * Formats log lines and writes each one whole, flushing after it. Debug lines also go to a log
 * file, which is opened once through a function-local static.
 */
#include "core/log.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kvon {

namespace {

// Opened on first use; an empty handle means file logging is off for good.
std::FILE* getLogFile() {
    // A function-local static is initialised once, even across threads, so fopen is tried only on
    // the first call, and a null result stays null.
    static std::FILE* file = std::fopen("VESKCore.log", "a");
    return file;
}

void writeWhole(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    // Flushing after every line makes each line visible at once and keeps it from waiting in a
    // buffer.
    std::fflush(stream);
}

}  // namespace

void logDebug(const std::string& component, const std::string& text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // This is the millisecond part of the current second: 12.345 s after the epoch gives 345.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // localtime_r fills this local struct, so concurrent callers do not share a static result.
    localtime_r(&seconds, &local);

    const std::string line = fmt::format("[DEBUG][{}][{:02}:{:02}:{:02}.{:03}] {}\n", component,
                                         local.tm_hour, local.tm_min, local.tm_sec, millis, text);
    writeWhole(stdout, line);
    if (std::FILE* file = getLogFile()) writeWhole(file, line);
}

void printLine(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    writeWhole(stdout, whole);
}

}  // namespace kvon
