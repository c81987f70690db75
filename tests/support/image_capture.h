// Test fixture of the image tests: a zeroed module state whose output and log
// lines are captured through the host services table.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/output.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/delta_row.h"

namespace rixtest {

struct ImageCapture {
  std::vector<uint8_t> output;
  std::vector<std::string> log;  // "level function: text"
  int failWrites = 0;            // non-zero: HostWrite fails

  static ImageCapture *&Current() {
    static ImageCapture *current = nullptr;
    return current;
  }
  static int32_t WINAPI Write(uint32_t, const void *bytes, uint32_t count) {
    ImageCapture *c = Current();
    if (!c) return -1;
    if (c->failWrites) return -1;
    auto *b = static_cast<const uint8_t *>(bytes);
    c->output.insert(c->output.end(), b, b + count);
    return 0;
  }
  static void WINAPI Log(int32_t level, const char *function, const char *format,
                         va_list args) {
    ImageCapture *c = Current();
    if (!c) return;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    c->log.push_back(std::to_string(level) + " " + (function ? function : "") + ": " + text);
  }
  bool Logged(const std::string &needle) const {
    for (const auto &l : log)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// A module state with a delta-row coder state, writing into an ImageCapture.
class ImageTestState {
 public:
  ImageTestState() : state_(new RixState{}) {
    previous_ = ImageCapture::Current();
    ImageCapture::Current() = &capture;
    saved_ = gRixHostServices;
    gRixHostServices.write = &ImageCapture::Write;
    gRixHostServices.log = &ImageCapture::Log;
    state_->deltaRowState = DRCreateState();
  }
  ~ImageTestState() {
    DRDestroyState(state_->deltaRowState);
    PalFree(state_->deltaRowWork.buffer);
    gRixHostServices = saved_;
    ImageCapture::Current() = previous_;
  }
  RixState *get() { return state_.get(); }
  // The delta-row coder over the state's coder state and work buffer, as
  // the image band writer calls it.
  uint32_t DeltaCompress(RixRowBlock *request) {
    return DRDeltaCompress(state_->deltaRowState, &state_->deltaRowWork, request);
  }
  // Pushes the state's pending output bytes to the capture and returns all
  // bytes captured so far.
  const std::vector<uint8_t> &Flushed() {
    ZemBufferFlush(state_.get());
    return capture.output;
  }

  ImageCapture capture;

 private:
  std::unique_ptr<RixState> state_;
  RixHostServices saved_;
  ImageCapture *previous_ = nullptr;
};

}  // namespace rixtest
