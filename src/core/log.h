// Output of the daemon: timestamped debug lines and plain progress lines.
#pragma once

#include <string>
#include <string_view>

namespace kvon {

// "[DEBUG][component][hh:mm:ss.mmm] text" to standard output and, appended,
// to VESKCore.log in the working directory. The log file is opened once on
// first use; if that fails, file logging stays off for the rest of the run.
void logDebug(const std::string& component, const std::string& text);

// One plain line on standard output, flushed at once so that a supervisor or
// a test reading a pipe sees it as it happens.
void printLine(std::string_view line);

}  // namespace kvon
