// Stand-in for the encrypted job's spool file until the file-stream code
// supplies JobSpoolAppend and JobSpoolRelease (core/job_spool.h): without
// it an encrypted job cannot be spooled, so its writes fail (-6) and no byte
// of it reaches the host. Weak, so the real definitions replace these where
// both are linked; the component that supplies them deletes this file.
#include "core/job_spool.h"
#include "core/rix_state.h"
#include "host/host_services.h"

__attribute__((weak)) bool JobSpoolAppend(RixState *, const void *, uint32_t) {
  HostLog(RIX_LOG_ERROR, "JobDataWrite", "Encrypted job spooling not available");
  return false;
}

__attribute__((weak)) void JobSpoolRelease(RixState *state) {
  if (state) state->jobSpool = nullptr;
}
