// Stand-in definitions for the parts of the job road that other components
// supply: the raster band writer, the print-ticket reader, the encrypted
// job's spool file, the secure-job hand-off and the connector launcher. Each
// is a weak symbol, so the component's own definition replaces it wherever
// both are linked. Until then: raster bands are refused, a ticket leaves the
// options as they are, an encrypted job cannot be spooled (its writes fail),
// the hand-off sends nothing and no connector is started.
#include "core/band_writers.h"
#include "core/job_end_seams.h"
#include "core/job_spool.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "core/ticket_options.h"
#include "host/host_services.h"

#define RIX_WEAK __attribute__((weak))

RIX_WEAK int32_t BandRasterMode(RixState *, RixImage *) {
  HostLog(RIX_LOG_ERROR, "BandRasterMode", "Raster band writer not available");
  return RIX_E_BAND;
}

RIX_WEAK int32_t RixReadPrintTicket(RixState *, const RixJobInfo *) { return RIX_OK; }

RIX_WEAK bool JobSpoolAppend(RixState *, const void *, uint32_t) {
  HostLog(RIX_LOG_ERROR, "JobDataWrite", "Encrypted job spooling not available");
  return false;
}

RIX_WEAK void JobSpoolRelease(RixState *state) {
  if (state) state->jobSpool = nullptr;
}

RIX_WEAK int32_t SecureJobHandOff(RixState *state, const RixJobInfo *, int32_t result) {
  JobSpoolRelease(state);
  return result;
}

RIX_WEAK int32_t ConnectorLaunch(RixState *) { return 0; }
