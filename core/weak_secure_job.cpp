// Stand-in for the secure-job hand-off (core/job_end_seams.h) until it is
// built: the encrypted job is not sent and its spool file is dropped. Weak,
// so the real definition replaces it; its component deletes this file.
#include "core/job_end_seams.h"
#include "core/job_spool.h"

__attribute__((weak)) int32_t SecureJobHandOff(RixState *state, const RixJobInfo *, int32_t result) {
  JobSpoolRelease(state);
  return result;
}
