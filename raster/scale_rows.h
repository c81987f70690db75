// The bilinear scaler's row forms (raster/scale.cpp chooses one).
#pragma once

#include <cstddef>
#include <cstdint>

// Where a destination column takes its samples: the left and right source
// columns and the weight of the right one.
struct ScaleColumn {
  uint32_t ix, ix1;
  double fx;
};

// Stores the low p = 3 or 4 bytes of word as one pixel.
inline void StorePixel(uint32_t word, uint8_t *dst, uint32_t p) {
  dst[0] = uint8_t(word);
  dst[1] = uint8_t(word >> 8);
  dst[2] = uint8_t(word >> 16);
  if (p == 4) dst[3] = uint8_t(word >> 24);
}

// True (on a processor with AVX2) when the scaler takes the AVX2 row form;
// tests turn it off to reach the SSE2 form.
extern bool g_scaleWideRows;

// One destination row of interleaved pixels of p = 3 or 4 samples from the
// source rows row0 and row1 with the row weight fy, in AVX2 (only where the
// processor has it): 4 samples in one vector of doubles, the products and
// sums of the scalar form in its order. Stops before the first column whose
// 4-byte loads would pass `readable` bytes of the rows; returns the columns
// written.
uint32_t ScaleRowAvx2(const uint8_t *row0, const uint8_t *row1, uint8_t *out,
                      const ScaleColumn *columns, uint32_t width, uint32_t p, double fy,
                      size_t readable);
