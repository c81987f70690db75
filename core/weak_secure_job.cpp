// Stand-in for the secure-job hand-off (core/job_end_seams.h) until it is
// built: the encrypted job cannot be sent, so its spool file is dropped and
// the job end reports the failure (a job that printed nothing must not read
// as printed). Weak, so the real definition replaces it; its component
// deletes this file.
#include "core/job_end_seams.h"
#include "core/job_spool.h"
#include "host/host_services.h"
#include "winapi/wintypes.h"

__attribute__((weak)) int32_t SecureJobHandOff(RixState *state, const RixJobInfo *, int32_t result) {
  JobSpoolRelease(state);
  HostLog(RIX_LOG_ERROR, "RixJobEnd", "Secure printing is not available; the encrypted job was not sent");
  return result != 0 ? result : ERROR_GEN_FAILURE;
}
