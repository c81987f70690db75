// Releasing what a job holds in the module state: the one list of the
// per-job fields that the job begin, the job end and RixDeinitialize share.
#include "core/rix_state.h"

#include "core/job_spool.h"
#include "core/secure_job.h"
#include "pal/pal.h"

void RixFreeOwned(const void *block) { PalFree(const_cast<void *>(block)); }

void RixReleaseJobData(RixState *state) {
  RixFreeField(state->jobInfo);
  RixFreeField(state->driverInfo);
  // The ticket's texts and the password are cleared before they go.
  FreeSecretText(state->docNamePatterns);
  FreeSecretText(state->pin);
  FreeSecretText(state->password);
  FreeSecretText(state->votAccessCode);
  FreeSecretText(state->customUserName);
  FreeSecretText(state->customJobName);
  FreeSecretText(state->credentialTarget);
  // Read from the printer data by each job begin: a job that names no
  // folder must not dump into the one an earlier job named.
  RixFreeField(state->dumpFolder);
  FreeTicketCopy(state);
  JobSpoolRelease(state);
}
