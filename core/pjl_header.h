// The module's PJL job header, written at the host's language switch.
#pragma once

#include <cstdint>

#include "cmn/cmn_string.h"

struct RixState;

// Appends the two-character ASCII hex codes of the first `width` decimal
// digits of value (a single digit gets a leading '0'); a width above 4
// appends nothing.
void PjlAppendAsciiHexDigits(uint32_t value, uint32_t width, cmnStringA &text);

// Appends the PJL job header to the output buffer: 0, or -6 when the append
// fails.
int32_t WritePjlJobHeader(RixState *state);
