// RGB-to-grey conversion without the colour engine, for the image colour
// call's most common case.
#pragma once

#include <cstdint>

struct RixImage;

// Colour ids of the colour calls.
enum : uint32_t {
  RIX_COLOR_ID_RGB = 1,
  RIX_COLOR_ID_GREY = 3,
  RIX_COLOR_ID_GREY_INK = 6,  // grey written as ink (complemented) in raster mode
};

// Plane flags read by the fast path.
enum : uint16_t {
  RIX_GREY_SOURCE_16BIT = 0x40,  // three 16-bit channels per pixel
  RIX_GREY_SOURCE_BGR = 0x80,    // channel order B, G, R
};

// Grey weights of the fast paths; they add up to 256.
enum : uint32_t { RIX_GREY_WEIGHT_R = 74, RIX_GREY_WEIGHT_G = 155, RIX_GREY_WEIGHT_B = 27 };

// Converts an RGB image (colour id 1) into the data plane of a grey
// destination (id 3, or id 6 complemented). Does nothing for other ids, a
// 16-bit destination or a missing record. Only the part that lies inside
// both images is written.
void RixConvertRgbToGray(const RixImage *source, RixImage *destination);

// Complements count bytes in place.
void RixInvertRun(uint8_t *bytes, uint16_t count);
