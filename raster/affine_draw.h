// Affine drawing: fills the spans of a destination region from a source
// image through the inverse of an affine matrix, by nearest-neighbour,
// bilinear or cubic B-spline sampling.
#pragma once

#include <cstdint>

#include "raster/affine_matrix.h"

// Which destination pixels to fill: one {first x, end x (exclusive)} pair of
// u16 per destination row. Row 0 uses pair `first`; row y + 1 uses pair
// next[y]. A pair index outside the list ends the drawing; a span whose first
// x is at or beyond the destination width is skipped.
struct AffineSpans {
  const uint16_t *pairs;  // 2 x pairCount values
  uint32_t pairCount;
  const uint32_t *next;  // one entry per destination row
  uint32_t first;
};

// What a sampling kernel works on. Positions and steps are 16.16 fixed point
// in source coordinates; the source block's pixel (0, 0) lies at the source
// origin. Samples are read with the source's stride; the optional mask plane
// holds one sample per source pixel (zero: no data).
struct AffineKernelArgs {
  const uint8_t *src;
  uint32_t srcStride;
  uint8_t *dst;
  uint32_t dstStride;
  uint32_t bytesPerPixel;
  int32_t startX, startY;    // source position of destination pixel (0, 0)
  int32_t pixelStepX, pixelStepY;  // per destination pixel
  int32_t rowStepX, rowStepY;      // per destination row
  const AffineSpans *spans;
  uint32_t dstRows;
  uint32_t dstWidth;
  uint32_t srcWidth;
  uint32_t srcHeight;
  int32_t srcOriginX, srcOriginY;
  uint32_t channels;
  const uint8_t *mask;  // masked kernels only
  uint32_t maskStride;
};

// Cubic B-spline weights of the neighbours at -1, 0, +1, +2.
void BSplineWeights(float wx[4], float wy[4], float fx, float fy);

// The kernels.
void AffineBilinearU8(const AffineKernelArgs &k);
void AffineBilinearU8Masked(const AffineKernelArgs &k);
void AffineBilinearU16(const AffineKernelArgs &k);
void AffineBilinearU16Masked(const AffineKernelArgs &k);
void AffineBilinearS16(const AffineKernelArgs &k);
void AffineBilinearS16Masked(const AffineKernelArgs &k);
void AffineBilinearF32(const AffineKernelArgs &k);
void AffineBilinearF32Masked(const AffineKernelArgs &k);
void AffineBicubicU8(const AffineKernelArgs &k);
void AffineBicubicU8Masked(const AffineKernelArgs &k);
void AffineBicubicU8MaskWeighted(const AffineKernelArgs &k);
void AffineBicubicU16(const AffineKernelArgs &k);
void AffineBicubicS16(const AffineKernelArgs &k);
void AffineBicubicF32(const AffineKernelArgs &k);
// Nearest neighbour for any pixel size (1, 2, 4 bits packed with the first
// pixel in the most significant bits, or whole bytes).
void AffineNearest(const AffineKernelArgs &k, uint32_t bitsPerPixel);

// The source and destination of a drawing call.
struct AffineImage {
  const uint8_t *pixels;
  uint32_t stride;
  uint32_t width;
  uint32_t height;
  int32_t originX;
  int32_t originY;
};
struct AffineTarget {
  uint8_t *pixels;
  uint32_t stride;
  int32_t originX;
  int32_t originY;
  uint32_t width;
  uint32_t height;
};

// The drivers. A null matrix or the identity mark maps with the identity.
// Sample kinds: integer (unsigned or, with isSigned, signed) or float.
// Unsupported combinations, and matrices that cannot be inverted, draw
// nothing.
void AffineDrawNearest(const AffineImage &source, const uint8_t *mask, uint32_t maskStride,
                       const AffineTarget &target, const AffineSpans &spans,
                       const AffineMatrix *matrix, uint32_t bitsPerPixel, uint32_t channels,
                       bool isInteger, bool isSigned, bool isFloat);
void AffineDrawBilinear(const AffineImage &source, const uint8_t *mask, uint32_t maskStride,
                        const AffineTarget &target, const AffineSpans &spans,
                        const AffineMatrix *matrix, uint32_t bitsPerPixel, uint32_t channels,
                        bool isInteger, bool isSigned, bool isFloat);
void AffineDrawBicubic(const AffineImage &source, const uint8_t *mask, uint32_t maskStride,
                       const AffineTarget &target, const AffineSpans &spans,
                       const AffineMatrix *matrix, uint32_t bitsPerPixel, uint32_t channels,
                       bool isInteger, bool isSigned, bool isFloat, bool maskWeighted);

// The fixed-point mapping the drivers hand to the kernels (exposed for tests):
// false when the matrix cannot be inverted or the positions do not fit.
bool AffineSetupMapping(const AffineImage &source, const AffineTarget &target,
                        const AffineMatrix *matrix, AffineKernelArgs *k);
