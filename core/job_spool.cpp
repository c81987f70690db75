// The encrypted job's spool file: a temporary file stream made with the
// job's first output byte.
#include "core/job_spool.h"

#include "cmn/cmn_file_stream.h"
#include "core/rix_state.h"

bool JobSpoolAppend(RixState *state, const void *bytes, uint32_t n) {
  if (!state->jobSpool) state->jobSpool = new cmnFileTempStream();
  uint32_t written = 0;
  // A short write would lose bytes of the job: it counts as a failure.
  return state->jobSpool->write(bytes, n, written) && written == n;
}

void JobSpoolRelease(RixState *state) {
  if (!state || !state->jobSpool) return;
  cmnFileTempStream *spool = state->jobSpool;
  state->jobSpool = nullptr;
  spool->release();
}
