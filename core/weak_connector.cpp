// Stand-in for the connector launcher (core/job_end_seams.h) until it is
// built: no program is started. Weak, so the real definition replaces it;
// its component deletes this file.
#include "core/job_end_seams.h"

__attribute__((weak)) int32_t ConnectorLaunch(RixState *) { return 0; }
