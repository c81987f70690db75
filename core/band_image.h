// Image mode of the band entry: each band goes out as standard PCL XL
// images (an optional 1-bit mask image, then the colour image coded with
// JPEG or delta row).
#pragma once

#include <cstdint>

struct RixState;
struct RixImage;

// Image types that may be JPEG-coded.
enum : uint32_t { RIX_IMAGE_TYPE_JPEG_A = 0x2001, RIX_IMAGE_TYPE_JPEG_B = 0x2004 };
// Data-plane flag: burn the mask into the pixels instead of sending it.
enum : uint16_t { RIX_PLANE_FLAG_BURN_MASK = 0x400 };

// The size the colour image is sent at: large bands at 600 and 1200 dots per
// inch are sent at a half or a quarter of their size (the printer enlarges
// them to the band's size).
void ImageBandSourceSize(uint32_t width, uint32_t rows, uint32_t xResolution,
                         uint32_t *sourceWidth, uint32_t *sourceRows);

// Writes one band as PCL XL images. 0; -6 when an output write failed; -1
// for a band record that cannot be sent or an image that could not be coded
// whole; -3 when memory ran out.
int32_t BandImageMode(RixState *state, RixImage *band);
