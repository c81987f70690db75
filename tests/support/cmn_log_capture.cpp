// Captures the platform log's lines on the calling thread for the duration of a
// test.
#include "support/cmn_log_capture.h"

#include <cstdint>

#include "pal/pal.h"

namespace rixtest {

LogCapture::LogCapture() : context_(nullptr) {
  context_ = PalLogOpen(nullptr, "c:\\temp\\rixtest-log.txt", nullptr);
  if (context_ != nullptr) {
    PalLogSetCallback(context_, 0xFFFFFFFFu, &LogCapture::Callback, this);
  }
}

LogCapture::~LogCapture() {
  if (context_ != nullptr) PalLogClose(context_);
}

void LogCapture::Callback(int level, uint32_t length, const char *text, void *user) {
  static_cast<LogCapture *>(user)->lines_.push_back({level, std::string(text, length)});
}

int LogCapture::count(const std::string &fragment) const {
  int n = 0;
  for (const Line &line : lines_) {
    if (line.text.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

int LogCapture::count(int level, const std::string &fragment) const {
  int n = 0;
  for (const Line &line : lines_) {
    if (line.level == level && line.text.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

std::string LogCapture::all() const {
  std::string out;
  for (const Line &line : lines_) out += std::to_string(line.level) + ": " + line.text;
  return out;
}

}  // namespace rixtest
