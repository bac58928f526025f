/*
 * Checks that logDebug prints a tagged, timestamped line to stdout and writes the same text to
 * VESKCore.log in the working directory.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/temp_dir.h"

namespace kvon {
namespace {

TEST(Log, DebugLineGoesToStdoutAndTheLogFile) {
    test::TempDir dir;
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    // The log file lands in the current directory, so the test moves into the temporary one. It
    // moves back before asserting.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    testing::internal::CaptureStdout();
    logDebug("HTTP", "hello {} %s");  // the text is data, never a format
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(::chdir(previous), 0);

    const std::regex line(R"(\[DEBUG\]\[HTTP\]\[\d\d:\d\d:\d\d\.\d\d\d\] hello \{\} %s\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    EXPECT_EQ(test::readFile(dir.file("VESKCore.log")), out);
}

TEST(Log, PrintLineAddsOneLineFeed) {
    testing::internal::CaptureStdout();
    printLine("[MurkDB] x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[MurkDB] x\n");
}

}  // namespace
}  // namespace kvon
