// The output path: every byte of a job is appended to the state's 4,096-byte
// output buffer and leaves it through JobDataWrite, which hands it to the
// host or, for an encrypted job, to the job's spool file.
#pragma once

#include <cstdint>

struct RixState;

// Appends n bytes to the output in order; true when every step succeeded.
bool ZemBufferWrite(RixState *state, const void *bytes, uint32_t n);
// Delivers n bytes to the job's destination at once.
bool JobDataWrite(RixState *state, const void *bytes, uint32_t n);
// Sends the pending bytes (if any) with JobDataWrite; the fill count becomes
// 0 whatever the result. False when the write failed.
bool ZemBufferFlush(RixState *state);
// Sends the delta-row coder's coded bytes (from its buffer's start to its
// cursor) through ZemBufferWrite and sets the cursor back to the start. 1/0.
int32_t DRFlush(RixState *state);
