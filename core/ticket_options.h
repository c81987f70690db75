// Reading the job's print ticket into the job options at job begin.
#pragma once

#include <cstdint>

struct RixState;
struct RixJobInfo;

// Parses the ticket bytes of the job record and copies the consumer's
// results into the state's option fields. Returns 0, or -7 (nothing copied)
// when the ticket cannot be read. Called only when the record holds ticket
// bytes, after the raster request has been set to auto.
int32_t RixReadPrintTicket(RixState *state, const RixJobInfo *job);
