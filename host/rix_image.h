// The host's band and image records: RixImage with its two planes (a band of
// RixBand, the images of the colour calls) and the format descriptor the
// format queries fill. They are the host's 32-bit layouts, kept below the
// core because the colour layer and the image converters read them too; the
// offsets are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

// Band colour formats and plane flags.
enum : uint32_t {
  RIX_FORMAT_COLOR = 4,  // band colour format: 24 bits per pixel
  RIX_FORMAT_GREY = 5,   // band colour format: 8 bits per pixel
  RIX_PLANE_16BIT = 0x40,
  RIX_PLANE_BURN_MASK = 0x400,
};

struct RixImagePlane {
  uint32_t reserved00;    // 0x00
  uint8_t bitsPerPixel;   // 0x04
  uint8_t reserved05;     // 0x05
  uint16_t flags;         // 0x06
  uint32_t mark;          // 0x08, non-zero while the plane is still to be cleared
  int32_t width;          // 0x0C, pixels
  int32_t rows;           // 0x10
  int32_t stride;         // 0x14, bytes from one row to the next
  uint32_t reserved18;    // 0x18
  uint8_t *pixels;        // 0x1C, the first row
};
static_assert(offsetof(RixImagePlane, bitsPerPixel) == 0x04);
static_assert(offsetof(RixImagePlane, flags) == 0x06);
static_assert(offsetof(RixImagePlane, mark) == 0x08);
static_assert(offsetof(RixImagePlane, width) == 0x0C);
static_assert(offsetof(RixImagePlane, rows) == 0x10);
static_assert(offsetof(RixImagePlane, stride) == 0x14);
static_assert(offsetof(RixImagePlane, pixels) == 0x1C);
static_assert(sizeof(RixImagePlane) == 32);

struct RixImage {
  uint32_t format;        // 0x00, band colour format or image colour id
  int32_t x;              // 0x04, origin on the page
  int32_t top;            // 0x08, top line on the page
  int32_t width;          // 0x0C, pixels
  int32_t rows;           // 0x10
  uint32_t planeCount;    // 0x14
  uint32_t imageType;     // 0x18, 0x2001 and 0x2004 allow JPEG coding
  uint32_t jpegQuality;   // 0x1C
  RixImagePlane data;     // 0x20, the data plane
  RixImagePlane tag;      // 0x40, the object-tag plane (2 bits per pixel)
};
static_assert(offsetof(RixImage, format) == 0x00);
static_assert(offsetof(RixImage, x) == 0x04);
static_assert(offsetof(RixImage, top) == 0x08);
static_assert(offsetof(RixImage, width) == 0x0C);
static_assert(offsetof(RixImage, rows) == 0x10);
static_assert(offsetof(RixImage, planeCount) == 0x14);
static_assert(offsetof(RixImage, imageType) == 0x18);
static_assert(offsetof(RixImage, jpegQuality) == 0x1C);
static_assert(offsetof(RixImage, data) == 0x20);
static_assert(offsetof(RixImage, tag) == 0x40);
static_assert(sizeof(RixImage) == 0x60);

// ---------------------------------------------------------------------------
// Format descriptor of RixGetBandFormat and RixGetImageFormat (272 bytes).
struct RixFormatDesc {
  uint32_t format;          // 0x00
  int32_t x;                // 0x04, image descriptor only
  int32_t top;              // 0x08, image descriptor only
  uint32_t planeCount;      // 0x0C, 2
  RixImagePlane plane[2];   // 0x10 data plane, 0x30 object-tag plane
  uint8_t reserved50[0xC0]; // 0x50
};
static_assert(offsetof(RixFormatDesc, planeCount) == 0x0C);
static_assert(offsetof(RixFormatDesc, plane) == 0x10);
static_assert(offsetof(RixFormatDesc, plane) + offsetof(RixImagePlane, bitsPerPixel) == 0x14);
static_assert(offsetof(RixFormatDesc, plane) + offsetof(RixImagePlane, flags) == 0x16);
static_assert(offsetof(RixFormatDesc, plane) + offsetof(RixImagePlane, mark) == 0x18);
static_assert(offsetof(RixFormatDesc, plane) + offsetof(RixImagePlane, width) == 0x1C);
static_assert(offsetof(RixFormatDesc, plane) + offsetof(RixImagePlane, rows) == 0x20);
static_assert(offsetof(RixFormatDesc, plane) + offsetof(RixImagePlane, stride) == 0x24);
static_assert(offsetof(RixFormatDesc, plane) + offsetof(RixImagePlane, pixels) == 0x2C);
static_assert(offsetof(RixFormatDesc, plane) + sizeof(RixImagePlane) +
                  offsetof(RixImagePlane, pixels) == 0x4C);
static_assert(sizeof(RixFormatDesc) == 272);
