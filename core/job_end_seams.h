// The job end's hand-offs: the secure job and the connector program.
#pragma once

#include <cstdint>

struct RixState;
struct RixJobInfo;

// Turns the encrypted job's spool file into a secure job and sends it to the
// host, by the road the job record names. Takes the job end's result so far
// and returns it as the road sets it; destroys the spool stream.
int32_t SecureJobHandOff(RixState *state, const RixJobInfo *job, int32_t result);

// Starts the driver's connector program with the job's ticket copy.
int32_t ConnectorLaunch(RixState *state);
