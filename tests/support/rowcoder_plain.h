// The seed-row coder's scan as it was before it went 16 bytes at a time:
// the reference of the differential test.
#pragma once

#include <cstdint>

namespace rowcodertest {

uint32_t PlainSeedRun(const uint8_t *row, const uint8_t *seed, uint32_t x, uint32_t n);

}  // namespace rowcodertest
