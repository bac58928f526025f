#pragma once

#include <string>

namespace kvon::test {

struct CommandResult {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // standard output
};

// Runs a shell command and gathers its standard output.
CommandResult runCommand(const std::string& command);

// Quotes a string for the shell.
std::string shellQuote(const std::string& text);

}  // namespace kvon::test
