// The encrypted job's spool file: every output byte of an encrypted job goes
// to a temporary file stream kept in the state, created with the first byte.
#pragma once

#include <cstdint>

struct RixState;

// Creates the state's spool stream when it holds none, then appends n bytes
// to it; the stream's write result. Failures to create or write raise the
// stream's exception.
bool JobSpoolAppend(RixState *state, const void *bytes, uint32_t n);
// Destroys the state's spool stream (its temporary file goes with it) and
// clears the field; nothing when the state holds none.
void JobSpoolRelease(RixState *state);
