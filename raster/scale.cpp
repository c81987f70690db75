// Bilinear image scaling and rectangle statistics.
#include "raster/scale.h"

#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "pal/pal.h"
#include "raster/scale_rows.h"

namespace {

// The 4 bytes at p as doubles: samples 0 and 1, samples 2 and 3.
inline void LoadPixel(const uint8_t *p, __m128d *low, __m128d *high) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i ints =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(word)), zero), zero);
  *low = _mm_cvtepi32_pd(ints);
  *high = _mm_cvtepi32_pd(_mm_srli_si128(ints, 8));
}

// (p00 (1 - fx) + p01 fx) (1 - fy) + p10 fy (1 - fx) + p11 fx fy, two
// samples at once, in the scalar form's order.
inline __m128d Blend(__m128d p00, __m128d p01, __m128d p10, __m128d p11, __m128d fx,
                     __m128d gx, __m128d fy, __m128d gy) {
  const __m128d top = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(p00, gx), _mm_mul_pd(p01, fx)), gy);
  const __m128d left = _mm_mul_pd(_mm_mul_pd(p10, fy), gx);
  return _mm_add_pd(_mm_add_pd(top, left), _mm_mul_pd(_mm_mul_pd(p11, fx), fy));
}

// One destination row of interleaved pixels of p = 3 or 4 samples. Stops
// before the first column whose 4-byte loads would pass `readable` bytes
// of the source rows; returns the columns written.
uint32_t ScaleRowPairs(const uint8_t *row0, const uint8_t *row1, uint8_t *out,
                       const ScaleColumn *columns, uint32_t width, uint32_t p, double fyValue,
                       size_t readable) {
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d fy = _mm_set1_pd(fyValue), gy = _mm_sub_pd(one, fy);
  for (uint32_t x = 0; x < width; ++x) {
    const ScaleColumn col = columns[x];
    const size_t o0 = size_t(col.ix) * p, o1 = size_t(col.ix1) * p;
    if (o1 + 4 > readable) return x;
    const __m128d fx = _mm_set1_pd(col.fx), gx = _mm_sub_pd(one, fx);
    __m128d a0, a1, b0, b1, c0, c1, d0, d1;
    LoadPixel(row0 + o0, &a0, &a1);
    LoadPixel(row0 + o1, &b0, &b1);
    LoadPixel(row1 + o0, &c0, &c1);
    LoadPixel(row1 + o1, &d0, &d1);
    const __m128i v01 = _mm_cvttpd_epi32(Blend(a0, b0, c0, d0, fx, gx, fy, gy));
    const __m128i v23 = _mm_cvttpd_epi32(Blend(a1, b1, c1, d1, fx, gx, fy, gy));
    // Truncated to int, then to the sample's 8 bits as the scalar cast.
    const __m128i v = _mm_unpacklo_epi64(v01, v23);
    const __m128i bytes = _mm_packus_epi16(
        _mm_packs_epi32(_mm_and_si128(v, _mm_set1_epi32(0xFF)), _mm_setzero_si128()),
        _mm_setzero_si128());
    StorePixel(uint32_t(_mm_cvtsi128_si32(bytes)), out + size_t(x) * p, p);
  }
  return width;
}

}  // namespace

// A processor with AVX2 takes a whole pixel in one vector of doubles.
bool g_scaleWideRows = __builtin_cpu_supports("avx2");

void ScaleImageBilinear(const uint8_t *source, uint32_t sourceStride, uint32_t sourceWidth,
                        uint32_t sourceHeight, uint8_t *destination,
                        uint32_t destinationStride, uint32_t destinationWidth,
                        uint32_t destinationHeight, uint32_t bitsPerPixel, uint32_t planar) {
  const uint32_t p = bitsPerPixel / 8;
  if (p == 0 || source == nullptr || destination == nullptr || sourceWidth == 0 ||
      sourceHeight == 0 || destinationWidth == 0 || destinationHeight == 0)
    return;
  const double xRatio = double(sourceWidth - 1) / double(destinationWidth);
  const double yRatio = double(sourceHeight - 1) / double(destinationHeight);

  // Where sample c of a pixel lies, in either layout.
  size_t srcPixelStep, srcRowStep, srcChannelStep, dstPixelStep, dstRowStep, dstChannelStep;
  if (planar == 0) {
    srcPixelStep = p;
    srcRowStep = sourceStride;
    srcChannelStep = 1;
    dstPixelStep = p;
    dstRowStep = destinationStride;
    dstChannelStep = 1;
  } else {
    srcPixelStep = 1;
    srcRowStep = sourceWidth;
    srcChannelStep = size_t(sourceWidth) * sourceHeight;
    dstPixelStep = 1;
    dstRowStep = destinationWidth;
    dstChannelStep = size_t(destinationWidth) * destinationHeight;
  }

  // The column positions are the same on every row: work them out once
  // (when the scratch table cannot be had, every row works them out again).
  using Column = ScaleColumn;
  auto column = [&](uint32_t x) {
    const double sx = double(x) * xRatio;
    uint32_t ix = uint32_t(sx);
    if (ix > sourceWidth - 1) ix = sourceWidth - 1;
    // A source of one column (or row) has no second neighbour: the edge
    // sample stands in for it.
    return Column{ix, ix + 1 < sourceWidth ? ix + 1 : ix, sx - double(ix)};
  };
  Column *columns = static_cast<Column *>(PalMalloc(sizeof(Column) * destinationWidth));
  if (columns)
    for (uint32_t x = 0; x < destinationWidth; ++x) columns[x] = column(x);

  const bool wide = g_scaleWideRows;
  for (uint32_t y = 0; y < destinationHeight; ++y) {
    const double sy = double(y) * yRatio;
    uint32_t iy = uint32_t(sy);
    if (iy > sourceHeight - 1) iy = sourceHeight - 1;
    const double fy = sy - double(iy);
    const uint32_t iy1 = iy + 1 < sourceHeight ? iy + 1 : iy;
    const uint8_t *row0 = source + size_t(iy) * srcRowStep;
    const uint8_t *row1 = source + size_t(iy1) * srcRowStep;
    uint8_t *out = destination + size_t(y) * dstRowStep;
    uint32_t x = 0;
    if (columns && planar == 0 && (p == 3 || p == 4)) {
      // Pixels of 3 and 4 samples: two samples in each vector of doubles,
      // the same products and sums in the same order. A pixel is loaded as
      // 4 bytes; on the source's last row the last pixel of 3 samples has
      // no byte after it and is left to the scalar form.
      const size_t readable = iy1 + 1 == sourceHeight ? size_t(sourceWidth) * p : ~size_t(0);
      x = wide ? ScaleRowAvx2(row0, row1, out, columns, destinationWidth, p, fy, readable)
               : ScaleRowPairs(row0, row1, out, columns, destinationWidth, p, fy, readable);
    }
    for (; x < destinationWidth; ++x) {
      const Column col = columns ? columns[x] : column(x);
      const double fx = col.fx;
      const size_t o0 = size_t(col.ix) * srcPixelStep, o1 = size_t(col.ix1) * srcPixelStep;
      for (uint32_t c = 0; c < p; ++c) {
        const size_t cc = c * srcChannelStep;
        const double p00 = row0[o0 + cc];
        const double p01 = row0[o1 + cc];
        const double p10 = row1[o0 + cc];
        const double p11 = row1[o1 + cc];
        const double v = (p00 * (1 - fx) + p01 * fx) * (1 - fy) + p10 * fy * (1 - fx) +
                         p11 * fx * fy;
        out[x * dstPixelStep + c * dstChannelStep] = uint8_t(v);
      }
    }
  }
  PalFree(columns);
}

namespace {

template <typename Sample>
void RectMean(const Sample *pixels, uint32_t stride, const ImageRect *rect, uint32_t *means,
              uint32_t channels) {
  if (pixels == nullptr || rect == nullptr || means == nullptr || channels == 0 ||
      channels > IMAGE_RECT_MAX_CHANNELS)
    return;
  if (rect->right <= rect->left || rect->bottom <= rect->top || rect->left < 0 || rect->top < 0)
    return;
  const uint32_t width = uint32_t(rect->right - rect->left);
  const uint32_t height = uint32_t(rect->bottom - rect->top);
  const float rowWeight = 1.0f / float(height);
  float acc[IMAGE_RECT_MAX_CHANNELS] = {};
  for (int32_t y = rect->top; y < rect->bottom; ++y) {
    const Sample *row = reinterpret_cast<const Sample *>(
        reinterpret_cast<const uint8_t *>(pixels) + size_t(y) * stride);
    uint32_t sum[IMAGE_RECT_MAX_CHANNELS] = {};
    for (int32_t x = rect->left; x < rect->right; ++x)
      for (uint32_t c = 0; c < channels; ++c) sum[c] += row[size_t(x) * channels + c];
    for (uint32_t c = 0; c < channels; ++c) acc[c] += float(sum[c] / width) * rowWeight;
  }
  for (uint32_t c = 0; c < channels; ++c) means[c] = uint32_t(acc[c]);
}

}  // namespace

void ImageRectMean8(const uint8_t *pixels, uint32_t stride, const ImageRect *rect,
                    uint32_t *means, uint32_t channels) {
  RectMean(pixels, stride, rect, means, channels);
}

void ImageRectMean16(const uint16_t *pixels, uint32_t stride, const ImageRect *rect,
                     uint32_t *means, uint32_t channels) {
  RectMean(pixels, stride, rect, means, channels);
}

float ImageRectBitCoverage(const uint8_t *pixels, uint32_t stride, const ImageRect *rect) {
  if (pixels == nullptr || rect == nullptr) return 0.0f;
  if (rect->right <= rect->left || rect->bottom <= rect->top || rect->left < 0 || rect->top < 0)
    return 0.0f;
  const uint32_t left = uint32_t(rect->left);
  const uint32_t right = uint32_t(rect->right);
  const uint32_t firstByte = left / 8;
  const uint32_t lastByte = (right - 1) / 8;
  const uint8_t firstMask = uint8_t(0xFF >> (left % 8));
  const uint8_t lastMask = uint8_t(0xFF << (7 - (right - 1) % 8));
  uint64_t count = 0;
  for (int32_t y = rect->top; y < rect->bottom; ++y) {
    const uint8_t *row = pixels + size_t(y) * stride;
    if (firstByte == lastByte) {
      count += std::popcount(unsigned(row[firstByte] & firstMask & lastMask));
      continue;
    }
    count += std::popcount(unsigned(row[firstByte] & firstMask));
    uint32_t i = firstByte + 1;
    // Whole words between the partial end bytes.
    for (; i + 8 <= lastByte; i += 8) {
      uint64_t word;
      std::memcpy(&word, row + i, 8);
      count += std::popcount(word);
    }
    for (; i < lastByte; ++i) count += std::popcount(unsigned(row[i]));
    count += std::popcount(unsigned(row[lastByte] & lastMask));
  }
  const float area = float(right - left) * float(rect->bottom - rect->top);
  return float(count) / area;
}
