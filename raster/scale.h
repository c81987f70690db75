// Image scaling and rectangle statistics.
#pragma once

#include <cstdint>

// Resizes an image of 8-bit samples by bilinear interpolation. bitsPerPixel
// / 8 samples per pixel (below 8 bits nothing is written). Interleaved
// layout (planar 0): sample c of pixel (x, y) at image + y x stride + x x p + c.
// Planar layout (planar not 0): p planes of width x height samples one after
// another, strides unused. Sizes of 0 write nothing.
void ScaleImageBilinear(const uint8_t *source, uint32_t sourceStride, uint32_t sourceWidth,
                        uint32_t sourceHeight, uint8_t *destination,
                        uint32_t destinationStride, uint32_t destinationWidth,
                        uint32_t destinationHeight, uint32_t bitsPerPixel, uint32_t planar);

// A rectangle {left, top, right, bottom}; right and bottom are exclusive.
struct ImageRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// The most channels the rectangle means take.
enum : uint32_t { IMAGE_RECT_MAX_CHANNELS = 16 };

// Mean of each channel over the rectangle: per row the integer mean of the
// row, those averaged over the rows in single precision and truncated.
// Nothing is stored for an empty rectangle or more than
// IMAGE_RECT_MAX_CHANNELS channels.
void ImageRectMean8(const uint8_t *pixels, uint32_t stride, const ImageRect *rect,
                    uint32_t *means, uint32_t channels);
void ImageRectMean16(const uint16_t *pixels, uint32_t stride, const ImageRect *rect,
                     uint32_t *means, uint32_t channels);

// The fraction of set bits over the rectangle of a 1-bit image (first pixel
// of each byte in its most significant bit); 0 for an empty rectangle.
float ImageRectBitCoverage(const uint8_t *pixels, uint32_t stride, const ImageRect *rect);
