// Small helpers shared by the peer-link tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "core/coding.h"
#include "core/unique_fd.h"
#include "support/byte_text.h"
#include "support/sockets.h"

namespace kvon::test {

// Collects everything written to standard output while it lives, which
// includes every debug line.
class LogCapture {
public:
    // Capture runs from construction until stop() or destruction.
    LogCapture() { testing::internal::CaptureStdout(); }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Only the first call ends the capture; later calls and the destructor return the saved text.
    const std::string& stop() {
        if (!stopped_) {
            text_ = testing::internal::GetCapturedStdout();
            stopped_ = true;
        }
        return text_;
    }

private:
    std::string text_;
    bool stopped_ = false;
};

// True when output holds the debug line "[DEBUG][component][hh:mm:ss.mmm] text".
inline bool hasLogLine(std::string_view output, std::string_view component, std::string_view text) {
    const std::string head = "[DEBUG][" + std::string(component) + "][";
    const std::string tail = "] " + std::string(text);
    constexpr size_t kClockWidth = 12;  // hh:mm:ss.mmm
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        // Exactly kClockWidth characters must sit between head and tail: for component
        // "PeerListener" and text "X" a matching line is 22 + 12 + 3 = 37 characters long.
        if (line.size() == head.size() + kClockWidth + tail.size() && line.starts_with(head) &&
            line.ends_with(tail))
            return true;
        // A last line without LF is checked too; empty output gives false.
        start = end + 1;
    }
    return false;
}

template <size_t N>
std::array<uint8_t, N> arrayFromHex(std::string_view hex) {
    const Bytes bytes = fromHex(hex);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    // A wrong length records a failure without stopping the test; short input leaves zeros at the
    // end, long input is cut to N.
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

}  // namespace kvon::test
