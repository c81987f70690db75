// Test fixture for code that writes output and logs through the host
// services table: installs a write and a log callback in the module's copy
// of the table for its lifetime, records every byte and every log line, and
// can be told to refuse writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rixtest {

class HostCapture {
 public:
  HostCapture();
  ~HostCapture();
  HostCapture(const HostCapture &) = delete;
  HostCapture &operator=(const HostCapture &) = delete;

  struct Line {
    int level;
    std::string function;
    std::string text;
  };

  std::vector<uint8_t> output;         // all bytes written, in order
  std::vector<uint32_t> writeSizes;    // size of each host write
  std::vector<Line> lines;
  int failWritesFrom = -1;             // index of the first write to refuse
  bool keepOutput = true;              // false: count bytes only (benchmarks)
  uint64_t bytesWritten = 0;

  int Count(const std::string &function, const std::string &fragment) const;
  std::string All() const;

  static HostCapture *current;
};

} // namespace rixtest
