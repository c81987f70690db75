// RGB-to-grey fast path.
#include "raster/grey_fast.h"

#include <cstring>

#include "host/rix_image.h"

namespace {

inline uint32_t Read16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));  // rows need not be 2-byte aligned
  return v;
}

}  // namespace

void RixConvertRgbToGray(const RixImage *source, RixImage *destination) {
  if (source == nullptr || destination == nullptr) return;
  if (source->format != RIX_COLOR_ID_RGB) return;
  if (destination->data.flags & RIX_GREY_SOURCE_16BIT) return;
  if (destination->format != RIX_COLOR_ID_GREY && destination->format != RIX_COLOR_ID_GREY_INK)
    return;
  const uint8_t *srcBase = source->data.pixels;
  uint8_t *dstBase = destination->data.pixels;
  if (srcBase == nullptr || dstBase == nullptr) return;

  // A destination smaller than the source gets only what fits in it.
  int32_t width = source->width < destination->width ? source->width : destination->width;
  int32_t rows = source->rows < destination->rows ? source->rows : destination->rows;
  if (width <= 0 || rows <= 0) return;

  const bool wide = (source->data.flags & RIX_GREY_SOURCE_16BIT) != 0;
  const bool bgr = (source->data.flags & RIX_GREY_SOURCE_BGR) != 0;
  const bool ink = destination->format == RIX_COLOR_ID_GREY_INK;
  // Weights by place in the pixel.
  const uint32_t w0 = bgr ? RIX_GREY_WEIGHT_B : RIX_GREY_WEIGHT_R;
  const uint32_t w2 = bgr ? RIX_GREY_WEIGHT_R : RIX_GREY_WEIGHT_B;
  const uint32_t w1 = RIX_GREY_WEIGHT_G;

  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t *src = srcBase + static_cast<intptr_t>(r) * source->data.stride;
    uint8_t *dst = dstBase + static_cast<intptr_t>(r) * destination->data.stride;
    if (wide) {
      for (int32_t x = 0; x < width; ++x, src += 6) {
        uint32_t grey = (w0 * Read16(src) + w1 * Read16(src + 2) + w2 * Read16(src + 4)) >> 16;
        dst[x] = static_cast<uint8_t>(ink ? 255 - grey : grey);
      }
    } else {
      for (int32_t x = 0; x < width; ++x, src += 3) {
        uint32_t grey = (w0 * src[0] + w1 * src[1] + w2 * src[2]) >> 8;
        dst[x] = static_cast<uint8_t>(ink ? 255 - grey : grey);
      }
    }
  }
}

void RixInvertRun(uint8_t *bytes, uint16_t count) {
  if (bytes == nullptr) return;
  for (uint16_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}
