// Seed-row command coder: codes a raster row by row, each row against the row
// before it (the seed row), into a stream of command bytes. The object-tag
// plane of colour bands (2 bits per pixel) and the data plane of other bands
// (8 bits per pixel) are sent this way in the vendor-unique raster blocks.
//
// Stream: no header, no row markers; every row is a run of commands that
// produce exactly n = (width x bits per pixel) / 8 bytes. Command byte:
//   bit 7    kind: 0 literal, 1 run
//   bits 6-5 source of the first byte: 0 new byte in the stream, 1 west,
//            2 north-east (seed row, one to the right), 3 cached byte
//   bits 4-3 seed count 0..2, 3 = three plus extension
//   bits 2-0 literal: further bytes 0..6, 7 = seven plus extension;
//            run: length - 2 (0..6), 7 = nine plus extension
// A run with count 0 whose seed copy reaches the end of the row ends the row.
#pragma once

#include <cstdint>

// The input record of the row coder and of the block coder: rows lie one
// after another without gaps.
struct CoderImage {
  uint32_t width;       // pixels
  uint32_t height;      // rows
  const uint8_t *data;  // first byte of the first row
};

// The output record: the coder writes at most `capacity` bytes at `data` and
// reports the coded size in `used`.
struct CoderBuffer {
  uint32_t capacity;
  uint32_t used;
  uint8_t *data;
};

// Codes image (2 or 8 bits per pixel) into buffer, seed byte 0, pixel size 1.
// 0 success (buffer->used = coded size), -2 bad arguments or a buffer smaller
// than RowCoderBound, -3 out of memory, -4 output too small (used = 0).
int32_t RowCoderCompress(CoderImage *image, CoderBuffer *buffer,
                         int32_t bitsPerPixel);

// As RowCoderCompress for a plane whose rows lie `stride` bytes apart
// (stride at least the packed row length); bytes between rows are not coded.
int32_t RowCoderCompressRows(const CoderImage *image, uint32_t stride,
                             CoderBuffer *buffer, int32_t bitsPerPixel);

// The capacity that coding `rows` rows of `n` bytes can need: 1.5 x the input,
// two bytes per row for one-byte rows, nothing for rows of no bytes.
uint64_t RowCoderBound(uint32_t n, uint32_t rows);

// Length of the run of bytes of row equal to those of seed from x on (0
// when x is at or past n).
uint32_t RowCoderSeedRun(const uint8_t *row, const uint8_t *seed, uint32_t x, uint32_t n);

// The encoder proper. *length: capacity on entry, bytes written on return (0
// after -4). rows[i] points at row i (n bytes). Pixel size 0..32 (0 counts as
// 1) is the distance a run repeats from.
int32_t RowCoderEncode(uint8_t *out, uint32_t *length,
                       const uint8_t *const *rows, uint8_t seed, uint32_t n,
                       uint32_t rowCount, uint32_t pixelSize);
// The same with the default pixel size.
int32_t RowCoderEncode(uint8_t *out, uint32_t *length,
                       const uint8_t *const *rows, uint8_t seed, uint32_t n,
                       uint32_t rowCount);

// Decodes `inLength` bytes of stream into rows of n bytes written one after
// another from *out. *length: capacity on entry, bytes of complete rows on
// return. 0 success, -1 the next row would pass the capacity, -2 bad
// arguments, no memory, or a command that leaves its row or the input.
int32_t RowCoderDecode(uint8_t **out, uint32_t *length, const uint8_t *in,
                       uint8_t seed, uint32_t inLength, uint32_t n,
                       uint32_t pixelSize);
