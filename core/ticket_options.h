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

// Whether the ticket's bytes name the private job storage (its feature, the
// encrypt and PIN-to-print options or the PIN parameter) in UTF-8 or UTF-16
// text. For a ticket that cannot be read, whose options are unknown.
bool RixTicketNamesPrivateJob(const uint8_t *ticket, uint32_t size);
