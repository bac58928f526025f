// Debug lines printed while a piece of code runs, with the timestamp taken
// out: "[DEBUG][Delta][12:00:00.000] text" becomes "[Delta] text". Lines
// that are not debug lines are dropped.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kvon::test {

// "[DEBUG][component][hh:mm:ss.mmm] text" -> "[component] text"; other
// lines give nothing.
inline std::optional<std::string> withoutTimestamp(const std::string& line) {
    constexpr std::string_view kDebug = "[DEBUG][";
    constexpr size_t kStampSize = 15;  // "][hh:mm:ss.mmm]"
    if (!line.starts_with(kDebug)) return std::nullopt;
    const size_t componentEnd = line.find(']', kDebug.size());
    if (componentEnd == std::string::npos || line.size() < componentEnd + kStampSize + 1 ||
        line[componentEnd + kStampSize] != ' ') {
        return std::nullopt;
    }
    const std::string component = line.substr(kDebug.size(), componentEnd - kDebug.size());
    return "[" + component + "] " + line.substr(componentEnd + kStampSize + 1);
}

inline std::vector<std::string> debugLinesOf(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (auto text = withoutTimestamp(line)) lines.push_back(*text);
    }
    return lines;
}

// Runs fn with standard output captured; an exception from fn is passed on
// after the capture has ended.
inline std::vector<std::string> captureLog(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return debugLinesOf(testing::internal::GetCapturedStdout());
}

// Runs fn with standard output captured and discarded.
inline void quietly(const std::function<void()>& fn) {
    captureLog(fn);
}

}  // namespace kvon::test
