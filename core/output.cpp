// The output buffer and the job-data writer, and the delta-row coder's way
// into the buffer.
#include "core/output.h"

#include <cstring>
#include <exception>

#include "core/job_spool.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "raster/delta_row.h"

namespace {

bool Deliver(RixState *state, const void *bytes, uint32_t n) {
  // A private job whose settings are unknown goes nowhere; its job end
  // reports the failure.
  if (state->privateJobWithheld) return true;
  if (!state->encryptedJob) return HostWrite(state->hostContext, bytes, n) == 0;
  // Once a spool write has failed the job cannot be sent whole: later bytes
  // are not spooled into a new file that would hold only the job's end.
  if (state->writeFailed) return false;
  try {
    return JobSpoolAppend(state, bytes, n);
  } catch (const std::exception &e) {
    HostLog(RIX_LOG_ERROR, "JobDataWrite", "Exception: %s", e.what());
    JobSpoolRelease(state);
    state->writeFailed = 1;
    throw;
  }
}

}  // namespace

bool JobDataWrite(RixState *state, const void *bytes, uint32_t n) {
  if (!state || !bytes || n == 0) return true;
  const bool ok = Deliver(state, bytes, n);
  if (!ok) state->writeFailed = 1;
  return ok;
}

bool ZemBufferFlush(RixState *state) {
  if (state->fillCount == 0) return true;
  uint32_t pending = state->fillCount;
  state->fillCount = 0;
  return JobDataWrite(state, state->outputBuffer, pending);
}

bool ZemBufferWrite(RixState *state, const void *bytes, uint32_t n) {
  const auto *in = static_cast<const uint8_t *>(bytes);
  uint32_t free = RIX_OUTPUT_BUFFER_SIZE - state->fillCount;
  if (n <= free) {
    if (n) std::memcpy(state->outputBuffer + state->fillCount, in, n);
    state->fillCount += n;
    return true;
  }
  if (n > RIX_OUTPUT_BUFFER_SIZE) {
    if (!ZemBufferFlush(state)) return false;
    return JobDataWrite(state, in, n);
  }
  std::memcpy(state->outputBuffer + state->fillCount, in, free);
  state->fillCount = 0;
  bool ok = JobDataWrite(state, state->outputBuffer, RIX_OUTPUT_BUFFER_SIZE);
  std::memcpy(state->outputBuffer, in + free, n - free);
  state->fillCount = n - free;
  return ok;
}

int32_t DRFlush(RixState *state) {
  DRCompressionState *ds = state ? state->deltaRowState : nullptr;
  if (ds == nullptr || ds->outputStart == nullptr) {
    HostLog(RIX_LOG_ERROR, "DRFlush", "No Delta Row Compression State Allocated");
    return 0;
  }
  uint32_t count = uint32_t(ds->outputCursor - ds->outputStart);
  bool ok = count == 0 || ZemBufferWrite(state, ds->outputStart, count);
  ds->outputCursor = ds->outputStart;
  if (!ok) {
    HostLog(RIX_LOG_ERROR, "DRFlush", "Unable to write DeltaRow buffer to ZEM buffer");
    return 0;
  }
  return 1;
}
