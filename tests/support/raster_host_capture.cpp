// Test fixture that records the bytes and log lines sent through the host
// services table.
#include "support/raster_host_capture.h"

#include <cstdarg>
#include <cstdio>

#include "host/host_services.h"

namespace rixtest {

HostCapture *HostCapture::current = nullptr;

namespace {

int32_t WINAPI CaptureWrite(uint32_t, const void *bytes, uint32_t count) {
  HostCapture *c = HostCapture::current;
  if (c == nullptr) return -1;
  const int index = static_cast<int>(c->writeSizes.size());
  c->writeSizes.push_back(count);
  if (c->failWritesFrom >= 0 && index >= c->failWritesFrom) return 1;
  c->bytesWritten += count;
  if (c->keepOutput) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    c->output.insert(c->output.end(), p, p + count);
  }
  return 0;
}

void WINAPI CaptureLog(int32_t level, const char *function, const char *format, va_list args) {
  HostCapture *c = HostCapture::current;
  if (c == nullptr) return;
  char text[1024];
  vsnprintf(text, sizeof text, format ? format : "", args);
  c->lines.push_back({level, function ? function : "", text});
}

RixHostWriteFn gSavedWrite;
RixHostLogFn gSavedLog;

} // namespace

HostCapture::HostCapture() {
  gSavedWrite = gRixHostServices.write;
  gSavedLog = gRixHostServices.log;
  gRixHostServices.write = CaptureWrite;
  gRixHostServices.log = CaptureLog;
  current = this;
}

HostCapture::~HostCapture() {
  gRixHostServices.write = gSavedWrite;
  gRixHostServices.log = gSavedLog;
  current = nullptr;
}

int HostCapture::Count(const std::string &function, const std::string &fragment) const {
  int n = 0;
  for (const auto &l : lines)
    if ((function.empty() || l.function == function) &&
        l.text.find(fragment) != std::string::npos)
      ++n;
  return n;
}

std::string HostCapture::All() const {
  std::string s;
  for (const auto &l : lines)
    s += std::to_string(l.level) + " " + l.function + ": " + l.text + "\n";
  return s;
}

} // namespace rixtest
