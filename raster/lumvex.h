// Lumvex block coder: the module's own lossy coder for colour raster data.
//
// Stream: a 16-byte header, then 8 x 8 pixel blocks strip by strip (strip
// mode) or tile by tile behind an index of tile offsets (tile mode, which
// nothing in the module selects). Header:
//   0..7   0xFF
//   8      strip mode 0; tile mode tile width / 8 (4)
//   9      strip mode 1; tile mode 0
//   10..11 width in pixels, big-endian
//   12..13 height in rows, big-endian
//   14     0
//   15     component count
// Every block begins with its code byte (or, for the selector-led two-colour
// form, with a selector byte of 0x80 or more); a flat block that continues a
// run of equal flat blocks adds nothing, or a single count byte 0.
//
// A running byte budget grants every block `quality` bytes and charges it for
// what the block took, so quiet areas save bytes that busy areas spend.
#pragma once

#include <cstdint>

#include "raster/row_coder.h"  // CoderImage, CoderBuffer

// Optional parameter record of LumvexCompress.
struct LumvexParams {
  uint32_t stripMode;  // non-zero: strip mode; 0: tile mode
  uint32_t reserved;   // not read
  double quality;      // bytes granted to each block; 0.0: the default
};

// Codes image (3 components a pixel, rows packed) into buffer.
//   0  success: buffer->used is the stream length (never above capacity)
//  -1  coding failed, or the stream would not fit into the buffer (used = 0)
//  -2  bad arguments: no image or pixels, width or height 0 or above 65535
//      (the header's fields hold 16 bits), components other than 3, no
//      buffer, or a capacity below width x height x 3 (used left unchanged)
//  -3  out of memory (used = 0)
// Without params the defaults are strip mode, quality 16.0.
int32_t LumvexCompress(CoderImage *image, CoderBuffer *buffer,
                       int32_t components, LumvexParams *params);

// LumvexCompress over rows `stride` bytes apart: the stream is the one of
// the packed rows, and the bytes between the rows are never read. A stride
// below width x 3 is a bad argument (-2).
int32_t LumvexCompressRows(CoderImage *image, uint32_t stride, CoderBuffer *buffer,
                           int32_t components, LumvexParams *params);

// A capacity that every stream of a width x height image with `components`
// components fits into, whatever its content and quality: the header, the
// tile index, and the largest block form for every block. Callers that
// size the buffer by the input alone (width x height x 3) can fall short of
// this for very small images, where the header alone exceeds the input.
uint64_t LumvexCompressBound(uint32_t width, uint32_t height,
                             int32_t components);

// Owns the coder's strip and block buffers (from the C runtime heap,
// zero-filled); the destructor frees them.
class Lumvex {
 public:
  Lumvex();
  virtual ~Lumvex();

  Lumvex(const Lumvex &) = delete;
  Lumvex &operator=(const Lumvex &) = delete;

  // Writes the stream of the width x height image (rows packed, components
  // bytes a pixel) at out, never more than capacity bytes. Returns the
  // stream length, -3 out of memory, -1 coding failed or the stream would
  // pass capacity, -2 a geometry the header cannot describe. One call runs
  // at a time in the process (the working tables are shared).
  int32_t compress(const uint8_t *pixels, int32_t width, int32_t height,
                   uint8_t *out, int32_t components, LumvexParams params,
                   uint32_t capacity);

  // The same stream from rows `stride` bytes apart (at least width x
  // components; -2 otherwise): bytes between the rows are never read.
  int32_t compressRows(const uint8_t *pixels, uint32_t stride, int32_t width,
                       int32_t height, uint8_t *out, int32_t components,
                       LumvexParams params, uint32_t capacity);

 private:
  int32_t compressLocked(const uint8_t *pixels, uint32_t stride, int32_t width,
                         int32_t height, uint8_t *out, int32_t components,
                         LumvexParams params, uint32_t capacity);

  uint8_t *strip_;     // strip height x width x components + 3 bytes
  uint32_t *block_;    // the current block: 64 values of 4 bytes
  uint32_t stripSize_;  // bytes held by strip_
};
