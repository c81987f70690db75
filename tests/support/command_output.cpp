// Runs a shell command and gathers its standard output.
#include "support/command_output.h"

#include <cstdio>

namespace rixtest {

std::string CommandOutput(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int r = pclose(p);
  if (status != nullptr) *status = r;
  return out;
}

}  // namespace rixtest
