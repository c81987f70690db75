// Job end: the job-end bytes, the encrypted job's hand-off, the connector,
// COM and the release of the job's data.
#include "core/api_guard.h"
#include "core/call_order.h"
#include "core/job_end_seams.h"
#include "core/job_spool.h"
#include "core/output.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "core/secure_job.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "winapi/com.h"

namespace {

// The secure road the job record names: the PIN road for method 1, the
// certificate road for method 2 when the device-key road may run, or for
// method 3 (smart card).
bool SecureRoadApplies(const RixJobInfo *job) {
  switch (job->encryptionMethod) {
    case 1:
    case 3:
      return true;
    case 2:
      return job->deviceKeyAllowed != 0;
    default:
      return false;
  }
}

}  // namespace

int32_t WINAPI RixJobEnd(RixState *state, RixJobInfo *job) {
  if (!state || !job) {
    HostLog(RIX_LOG_ERROR, "RixJobEnd", "Null state or job record");
    return RIX_E_NO_SERVICES;
  }
  HostLog(RIX_LOG_TRACE, "RixJobEnd", "called");
  if (!RixLevelOpen(state, RIX_LEVEL_JOB, "RixJobEnd")) return RIX_E_NO_SERVICES;
  RixLevelEnd(state, RIX_LEVEL_JOB);
  int32_t result = RixApiGuard("RixJobEnd", RIX_E_WRITE, [&]() -> int32_t {
    if (job->data && job->dataSize != 0 && !ZemBufferWrite(state, job->data, job->dataSize))
      return RIX_E_WRITE;
    if (!ZemBufferFlush(state)) return RIX_E_WRITE;
    if (state->writeFailed) {
      HostLog(RIX_LOG_ERROR, "RixJobEnd", "An output write of the job failed");
      return RIX_E_WRITE;
    }
    return RIX_OK;
  });
  // Whatever happened to the bytes, the rest of the job end always runs.
  if (state->privateJobWithheld) {
    // A private job whose ticket could not be read: none of it was sent
    // (the job begin said why), so it must not read as printed.
    result = RIX_E_TICKET;
  } else if (state->encryptedJob && SecureRoadApplies(job)) {
    result = RixApiGuard("RixJobEnd", ERROR_GEN_FAILURE,
                         [&]() -> int32_t { return SecureJobHandOff(state, job, result); });
  } else if (state->encryptedJob) {
    // Nothing of the job reaches the host, so the job must not read as
    // printed.
    HostLog(RIX_LOG_ERROR, "RixJobEndEx", "Encryption requested, but no secure road applies; method: %u",
            job->encryptionMethod);
    result = ERROR_INVALID_PARAMETER;
  }
  // An encrypted job for which no road applied is not sent: no job's bytes
  // outlive its job end.
  JobSpoolRelease(state);
  state->fillCount = 0;
  if (state->bigDataCollection && state->driverInfo && state->jobStorage == RIX_JOB_STORAGE_OFF) {
    RixApiGuard("RixJobEnd", RIX_OK, [&]() -> int32_t { return ConnectorLaunch(state); });
  }
  if (state->comInitialized) {
    CoUninitialize();
    // Cleared so that a later job whose COM initialisation fails does not
    // uninitialise what it never initialised.
    state->comInitialized = 0;
  }
  RixReleaseJobData(state);
  return result;
}
