// The bilinear scaler as it was before its vector form: the reference of
// the differential tests and the benchmarks.
#include "support/scale_plain.h"

#include <cstdlib>

namespace rixtest {

void PlainScaleImageBilinear(const uint8_t *source, uint32_t sourceStride, uint32_t sourceWidth,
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
  struct Column {
    uint32_t ix, ix1;
    double fx;
  };
  auto column = [&](uint32_t x) {
    const double sx = double(x) * xRatio;
    uint32_t ix = uint32_t(sx);
    if (ix > sourceWidth - 1) ix = sourceWidth - 1;
    // A source of one column (or row) has no second neighbour: the edge
    // sample stands in for it.
    return Column{ix, ix + 1 < sourceWidth ? ix + 1 : ix, sx - double(ix)};
  };
  Column *columns = static_cast<Column *>(std::malloc(sizeof(Column) * destinationWidth));
  if (columns)
    for (uint32_t x = 0; x < destinationWidth; ++x) columns[x] = column(x);

  for (uint32_t y = 0; y < destinationHeight; ++y) {
    const double sy = double(y) * yRatio;
    uint32_t iy = uint32_t(sy);
    if (iy > sourceHeight - 1) iy = sourceHeight - 1;
    const double fy = sy - double(iy);
    const uint32_t iy1 = iy + 1 < sourceHeight ? iy + 1 : iy;
    const uint8_t *row0 = source + size_t(iy) * srcRowStep;
    const uint8_t *row1 = source + size_t(iy1) * srcRowStep;
    uint8_t *out = destination + size_t(y) * dstRowStep;
    for (uint32_t x = 0; x < destinationWidth; ++x) {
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
  std::free(columns);
}

}  // namespace rixtest
