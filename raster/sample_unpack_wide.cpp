// The SSE2 form of the 4 x 1-bit unpacker. SSE2 is the build's baseline, so
// this needs no run-time check of its own; it leaves no MMX state behind.
#include <emmintrin.h>

#include <cstring>

#include "host/host_services.h"
#include "raster/sample_unpack.h"

void RixUnpack4x1Wide(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                      const uint8_t *p2, const uint8_t *p3) {
  if (count == 0) return;
  if (dst == nullptr || p0 == nullptr || p1 == nullptr || p2 == nullptr || p3 == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixUnpack4x1Wide", "Missing row buffer; count: %u", count);
    return;
  }
  // One byte of each plane holds 8 pixels. Each 32-bit lane is one output
  // pixel: the four plane bytes side by side, tested against the lane's own
  // bit in every byte, so a set bit becomes 0xFF.
  const __m128i bitsLo = _mm_set_epi32(0x10101010, 0x20202020, 0x40404040,
                                       static_cast<int>(0x80808080u));
  const __m128i bitsHi = _mm_set_epi32(0x01010101, 0x02020202, 0x04040404, 0x08080808);
  const uint32_t groups = count / 8;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t word = uint32_t{p0[g]} | (uint32_t{p1[g]} << 8) | (uint32_t{p2[g]} << 16) |
                    (uint32_t{p3[g]} << 24);
    __m128i v = _mm_set1_epi32(static_cast<int>(word));
    __m128i lo = _mm_cmpeq_epi8(_mm_and_si128(v, bitsLo), bitsLo);
    __m128i hi = _mm_cmpeq_epi8(_mm_and_si128(v, bitsHi), bitsHi);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + static_cast<size_t>(g) * 32), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + static_cast<size_t>(g) * 32 + 16), hi);
  }
  // The last, partial byte group starts on a byte of every plane.
  if (count % 8)
    RixUnpack4x1(dst + static_cast<size_t>(groups) * 32, count % 8, p0 + groups, p1 + groups,
                 p2 + groups, p3 + groups);
}
