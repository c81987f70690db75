// The module's PJL job header, written at the host's language switch.
#pragma once

#include <cstdint>

struct RixState;

// Appends the PJL job header to the output buffer: 0, or -6 when the append
// fails.
int32_t WritePjlJobHeader(RixState *state);
