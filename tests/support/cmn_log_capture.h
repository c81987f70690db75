// Captures the platform log's lines for the duration of a test: opens a log
// context on the calling thread and records every line through the log's
// callback.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct PalLogContext;

namespace rixtest {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  struct Line {
    int level;
    std::string text;
  };
  const std::vector<Line> &lines() const { return lines_; }
  // Lines whose text contains the fragment.
  int count(const std::string &fragment) const;
  int count(int level, const std::string &fragment) const;
  bool contains(const std::string &fragment) const { return count(fragment) > 0; }
  void clear() { lines_.clear(); }
  std::string all() const;

 private:
  static void Callback(int level, uint32_t length, const char *text, void *user);
  PalLogContext *context_;
  std::vector<Line> lines_;
};

}  // namespace rixtest
