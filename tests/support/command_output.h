// Runs a shell command and gathers what it writes to standard output, for
// tests that check against a command-line tool.
#pragma once

#include <string>

namespace rixtest {

// status receives the command's exit status as pclose reports it.
std::string CommandOutput(const std::string &command, int *status);

}  // namespace rixtest
