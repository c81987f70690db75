// The plain delta-row row writer (see deltarow_plain.h).
#include "support/deltarow_plain.h"

#include <cstring>
#include <vector>

namespace rixtest {

namespace {

uint8_t *PutCommand(uint8_t *out, uint32_t count, uint32_t offset, const uint8_t *bytes) {
  if (offset < 31) {
    *out++ = uint8_t(((count - 1) << 5) | offset);
  } else {
    *out++ = uint8_t(((count - 1) << 5) | 31);
    uint32_t rest = offset - 31;
    while (rest >= 255) {
      *out++ = 255;
      rest -= 255;
    }
    *out++ = uint8_t(rest);
  }
  std::memcpy(out, bytes, count);
  return out + count;
}

uint8_t *CompressRow(uint8_t *cursor, const uint8_t *row, const uint8_t *seed, uint32_t n) {
  uint8_t *lengthField = cursor;
  cursor += 2;
  uint8_t *commandsStart = cursor;
  uint32_t lastEnd = 0;
  uint32_t runStart = 0;
  uint32_t run = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (run == 0) {
      while (i + 8 <= n) {
        uint64_t a, b;
        std::memcpy(&a, row + i, 8);
        std::memcpy(&b, seed + i, 8);
        if (a != b) break;
        i += 8;
      }
      if (i >= n) break;
    }
    if (row[i] != seed[i]) {
      if (run == 0) runStart = i;
      if (++run == 8) {
        cursor = PutCommand(cursor, 8, runStart - lastEnd, row + i + 1 - 8);
        lastEnd = i + 1;
        run = 0;
      }
    } else if (run != 0) {
      cursor = PutCommand(cursor, run, runStart - lastEnd, row + i - run);
      lastEnd = i;
      run = 0;
    }
  }
  if (run != 0) cursor = PutCommand(cursor, run, runStart - lastEnd, row + n - run);
  const uint32_t length = uint32_t(cursor - commandsStart);
  lengthField[0] = uint8_t(length & 0xFF);
  lengthField[1] = uint8_t(length >> 8);
  return cursor;
}

}  // namespace

uint32_t PlainDeltaRowRows(const uint8_t *data, uint32_t n, uint32_t rows, uint8_t *out) {
  std::vector<uint8_t> zeros(n, 0);
  uint8_t *cursor = out;
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t *row = data + size_t(y) * n;
    cursor = CompressRow(cursor, row, y == 0 ? zeros.data() : row - n, n);
  }
  return uint32_t(cursor - out);
}

}  // namespace rixtest
