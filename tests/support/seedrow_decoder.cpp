// Test-only decoder of the seed-row command stream.
#include "support/seedrow_decoder.h"

namespace rixtest {

namespace {

struct Reader {
  const uint8_t *p;
  size_t size;
  size_t pos = 0;
  bool Byte(uint8_t &b) {
    if (pos >= size) return false;
    b = p[pos++];
    return true;
  }
  // v / 255 bytes of 255 then one byte below 255; the value is their sum.
  bool Extension(size_t &v) {
    v = 0;
    uint8_t b;
    do {
      if (!Byte(b)) return false;
      v += b;
    } while (b == 255);
    return true;
  }
};

} // namespace

SeedRowResult DecodeSeedRow(const uint8_t *data, size_t size, size_t n,
                            size_t expectedRows, uint8_t seedByte,
                            size_t pixelSize) {
  SeedRowResult res;
  if (n == 0) {
    res.error = "row length 0";
    return res;
  }
  Reader in{data, size};
  std::vector<uint8_t> seed(n, seedByte);
  uint8_t cached = seedByte;
  auto fail = [&](const std::string &why) {
    res.error = why + " (row " + std::to_string(res.rows.size() / n) +
                ", stream offset " + std::to_string(in.pos) + ")";
    res.consumed = in.pos;
    return res;
  };
  while (in.pos < size) {
    std::vector<uint8_t> row(n);
    size_t x = 0;
    for (;;) {
      uint8_t cmd;
      if (!in.Byte(cmd)) return fail("stream ends inside a row");
      const bool isRun = cmd & 0x80;
      const int source = (cmd >> 5) & 3;
      size_t seedCount = (cmd >> 3) & 3;
      const size_t count = cmd & 7;
      if (seedCount == 3) {
        size_t ext;
        if (!in.Extension(ext)) return fail("stream ends in a seed extension");
        seedCount = 3 + ext;
      }
      if (x + seedCount > n) return fail("seed copy passes the row end");
      for (size_t i = 0; i < seedCount; ++i, ++x) row[x] = seed[x];
      if (isRun && count == 0 && x == n) break;  // end of row
      if (x >= n) return fail("command after the row is complete");
      uint8_t first = 0;
      if (source == 0) {
        if (!in.Byte(first)) return fail("stream ends before a new byte");
      } else if (source == 1) {
        if (x == 0) return fail("west source at the row start");
        first = row[x - 1];
      } else if (source == 2) {
        if (x + 1 >= n) return fail("north-east source at the row end");
        first = seed[x + 1];
      } else {
        first = cached;
      }
      if (isRun) {
        size_t length = count + 2;
        if (count == 7) {
          size_t ext;
          if (!in.Extension(ext)) return fail("stream ends in a run extension");
          length = 9 + ext;
        }
        if (x + length > n) return fail("run passes the row end");
        if (x + 1 < pixelSize) return fail("run repeats before the row start");
        row[x] = first;
        for (size_t i = 1; i < length; ++i) row[x + i] = row[x + i - pixelSize];
        x += length;
      } else {
        if (x + 1 + count > n) return fail("literal passes the row end");
        row[x++] = first;
        for (size_t i = 0; i < count; ++i) {
          uint8_t b;
          if (!in.Byte(b)) return fail("stream ends inside a literal");
          row[x++] = b;
        }
        if (count == 7) {
          for (;;) {
            uint8_t len;
            if (!in.Byte(len)) return fail("stream ends at a literal length");
            if (x + len > n) return fail("literal passes the row end");
            for (size_t i = 0; i < len; ++i) {
              uint8_t b;
              if (!in.Byte(b)) return fail("stream ends inside a literal");
              row[x++] = b;
            }
            if (len != 255) break;
          }
        }
      }
      cached = row[x - 1];
      if (x == n) break;
    }
    res.rows.insert(res.rows.end(), row.begin(), row.end());
    seed = row;
  }
  res.consumed = in.pos;
  if (expectedRows != 0 && res.rows.size() != expectedRows * n) {
    res.error = "decoded " + std::to_string(res.rows.size() / n) +
                " rows, expected " + std::to_string(expectedRows);
    return res;
  }
  res.ok = true;
  return res;
}

} // namespace rixtest
