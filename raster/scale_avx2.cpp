// The bilinear scaler's AVX2 row form. Built with floating-point contraction
// off, so every product and sum rounds as in the scalar form.
#include <immintrin.h>

#include <cstring>

#include "raster/scale_rows.h"

namespace {

__attribute__((target("avx2"))) inline __m256d LoadPixel(const uint8_t *p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int(word))));
}

}  // namespace

__attribute__((target("avx2"))) uint32_t ScaleRowAvx2(const uint8_t *row0, const uint8_t *row1,
                                                      uint8_t *out, const ScaleColumn *columns,
                                                      uint32_t width, uint32_t p, double fyValue,
                                                      size_t readable) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d fy = _mm256_set1_pd(fyValue), gy = _mm256_sub_pd(one, fy);
  for (uint32_t x = 0; x < width; ++x) {
    const ScaleColumn col = columns[x];
    const size_t o0 = size_t(col.ix) * p, o1 = size_t(col.ix1) * p;
    if (o1 + 4 > readable) return x;
    const __m256d fx = _mm256_set1_pd(col.fx), gx = _mm256_sub_pd(one, fx);
    const __m256d p00 = LoadPixel(row0 + o0), p01 = LoadPixel(row0 + o1);
    const __m256d p10 = LoadPixel(row1 + o0), p11 = LoadPixel(row1 + o1);
    // (p00 (1 - fx) + p01 fx) (1 - fy) + p10 fy (1 - fx) + p11 fx fy
    const __m256d top =
        _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(p00, gx), _mm256_mul_pd(p01, fx)), gy);
    const __m256d left = _mm256_mul_pd(_mm256_mul_pd(p10, fy), gx);
    const __m256d v =
        _mm256_add_pd(_mm256_add_pd(top, left), _mm256_mul_pd(_mm256_mul_pd(p11, fx), fy));
    // Truncated to int, then to the sample's 8 bits as the scalar cast.
    const __m128i ints = _mm_and_si128(_mm256_cvttpd_epi32(v), _mm_set1_epi32(0xFF));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(ints, ints), ints);
    StorePixel(uint32_t(_mm_cvtsi128_si32(bytes)), out + size_t(x) * p, p);
  }
  return width;
}
