// The order of the host's calls: a job holds documents, a document sheets, a
// sheet sides, and a side (one page) holds its bands. A call that comes where
// its level is not open is refused before it writes anything, so no byte ever
// leaves outside the job's PJL or without its begin, and no band's PCL XL
// lands outside the host's page operators. The job end alone asks only for
// its job: it closes whatever the host left open, so a host that gives up
// part-way through a page can still end its job.
#pragma once

#include <cstdint>

#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"

enum RixCallLevel : uint32_t {
  RIX_LEVEL_JOB = 1,
  RIX_LEVEL_DOCUMENT = 2,
  RIX_LEVEL_SHEET = 4,
  RIX_LEVEL_SIDE = 8,
};

inline bool RixCallOutOfOrder(const RixState *state, const char *function) {
  HostLog(RIX_LOG_ERROR, function, "Call out of order; open levels: 0x%X", state->openLevels);
  return false;
}

// True when the level is open (whatever is open below it); otherwise logs
// the call as out of order.
inline bool RixLevelOpen(const RixState *state, uint32_t level, const char *function) {
  return (state->openLevels & level) ? true : RixCallOutOfOrder(state, function);
}

// True when exactly these levels are open: a begin finds its enclosing
// levels open and its own closed, an end finds its own level open and none
// below it.
inline bool RixLevelsAre(const RixState *state, uint32_t levels, const char *function) {
  return state->openLevels == levels ? true : RixCallOutOfOrder(state, function);
}

// Opens a level; the levels below it start closed.
inline void RixLevelBegin(RixState *state, uint32_t level) {
  state->openLevels = (state->openLevels & (level - 1)) | level;
}

// Closes a level and every level below it.
inline void RixLevelEnd(RixState *state, uint32_t level) {
  state->openLevels &= level - 1;
}
