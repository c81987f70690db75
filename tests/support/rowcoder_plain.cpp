// The seed-row coder's plain scan, the reference of the differential test.
#include "support/rowcoder_plain.h"

#include <cstring>

namespace rowcodertest {

uint32_t PlainSeedRun(const uint8_t *row, const uint8_t *seed, uint32_t x, uint32_t n) {
  uint32_t i = x;
  if ((n & 3) == 0) {
    while (i < n && (i & 3) != 0 && row[i] == seed[i]) ++i;
    if (i < n && (i & 3) == 0) {
      while (i < n) {
        uint32_t a, b;
        std::memcpy(&a, row + i, 4);
        std::memcpy(&b, seed + i, 4);
        if (a != b) break;
        i += 4;
      }
    }
  }
  while (i < n && row[i] == seed[i]) ++i;
  return i - x;
}

}  // namespace rowcodertest
