// Seed-row command coder and its decoder.
#include "raster/row_coder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <emmintrin.h>

namespace {

enum : uint8_t {
  kKindRun = 0x80,
  kSourceNew = 0,
  kSourceWest = 1,
  kSourceNorthEast = 2,
  kSourceCached = 3,
};

// Bytes an extension value takes: v / 255 bytes of 255, then v mod 255.
inline uint32_t ExtensionSize(uint32_t v) { return v / 255 + 1; }

inline uint8_t *PutExtension(uint8_t *p, uint32_t v) {
  while (v >= 255) {
    *p++ = 255;
    v -= 255;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline uint32_t SeedScan(const uint8_t *row, const uint8_t *seed, uint32_t x,
                         uint32_t n) {
  return RowCoderSeedRun(row, seed, x, n);
}

// Writes the command byte, the seed extension and the new byte, if any.
inline uint8_t *PutHead(uint8_t *p, uint8_t kind, uint8_t source,
                        uint32_t seedCount, uint8_t count, uint8_t newByte) {
  const uint8_t seedField = seedCount < 3 ? static_cast<uint8_t>(seedCount) : 3;
  *p++ = static_cast<uint8_t>(kind | source << 5 | seedField << 3 | count);
  if (seedCount >= 3) {
    p = PutExtension(p, seedCount - 3);
  }
  if (source == kSourceNew) {
    *p++ = newByte;
  }
  return p;
}

inline uint32_t HeadSize(uint8_t source, uint32_t seedCount) {
  return 1 + (seedCount >= 3 ? ExtensionSize(seedCount - 3) : 0) +
         (source == kSourceNew ? 1 : 0);
}

// Codes one row; returns false when the output would pass its end.
bool EncodeRow(const uint8_t *row, const uint8_t *seed, uint32_t n,
               uint32_t p, uint8_t &cached, uint8_t *&out,
               const uint8_t *end) {
  uint32_t x = 0;
  while (x < n) {
    const uint32_t seedCount = SeedScan(row, seed, x, n);
    x += seedCount;
    if (x == n) {
      const uint32_t need =
          1 + (seedCount >= 3 ? ExtensionSize(seedCount - 3) : 0);
      if (static_cast<uint32_t>(end - out) < need) {
        return false;
      }
      // End of row: a run of count 0 with no first byte.
      if (seedCount < 3) {
        *out++ = static_cast<uint8_t>(kKindRun | seedCount << 3);
      } else {
        *out++ = static_cast<uint8_t>(kKindRun | 3 << 3);
        out = PutExtension(out, seedCount - 3);
      }
      return true;
    }

    const uint8_t c = row[x];
    uint8_t source;
    if (x + 1 < n && c == seed[x + 1]) {
      source = kSourceNorthEast;
    } else if (x > 0 && c == row[x - 1]) {
      source = kSourceWest;
    } else if (c == cached) {
      source = kSourceCached;
    } else {
      source = kSourceNew;
    }

    if (x + 1 < n && x + 1 >= p && row[x + 1] == row[x + 1 - p]) {
      uint32_t i = x + 2;
      while (i < n && row[i] == row[i - p]) {
        ++i;
      }
      const uint32_t length = i - x;
      const uint8_t count = length >= 9 ? 7 : static_cast<uint8_t>(length - 2);
      const uint32_t need =
          HeadSize(source, seedCount) + (length >= 9 ? ExtensionSize(length - 9) : 0);
      if (static_cast<uint32_t>(end - out) < need) {
        return false;
      }
      out = PutHead(out, kKindRun, source, seedCount, count, c);
      if (length >= 9) {
        out = PutExtension(out, length - 9);
      }
      x = i;
    } else {
      const uint32_t start = x;
      ++x;
      while (x < n) {
        if (x + 1 < n && ((x + 1 >= p && row[x + 1] == row[x + 1 - p]) ||
                          row[x] == seed[x])) {
          break;
        }
        ++x;
      }
      const uint32_t further = x - start - 1;
      uint32_t need = HeadSize(source, seedCount) + further;
      if (further >= 7) {
        const uint32_t rest = further - 7;
        need += rest / 255 + 1;
      }
      if (static_cast<uint32_t>(end - out) < need) {
        return false;
      }
      const uint8_t count = further >= 7 ? 7 : static_cast<uint8_t>(further);
      out = PutHead(out, 0, source, seedCount, count, c);
      const uint8_t *src = row + start + 1;
      if (further < 7) {
        std::memcpy(out, src, further);
        out += further;
      } else {
        std::memcpy(out, src, 7);
        out += 7;
        src += 7;
        uint32_t rest = further - 7;
        while (rest >= 255) {
          *out++ = 255;
          std::memcpy(out, src, 255);
          out += 255;
          src += 255;
          rest -= 255;
        }
        *out++ = static_cast<uint8_t>(rest);
        std::memcpy(out, src, rest);
        out += rest;
      }
    }
    cached = row[x - 1];
  }
  return true;
}

} // namespace

uint64_t RowCoderBound(uint32_t n, uint32_t rows) {
  // A row of n bytes codes to at most n + n / 3 + 1 bytes (every literal
  // costs one byte more than it carries and is followed by a run of two or
  // more, a seed copy, or the row's end). A row of three bytes takes at most
  // four (one literal, or two commands of two bytes each). Both are within
  // 1.5 x n for every n >= 2; only one-byte rows need more (two bytes).
  const uint64_t half = (3 * static_cast<uint64_t>(n) * rows + 1) / 2;
  // Rows of no bytes (fewer than four pixels at 2 bits) code to nothing.
  if (n == 0) {
    return 0;
  }
  const uint64_t perRow = n == 3 ? 4 : static_cast<uint64_t>(n) + n / 3 + 1;
  const uint64_t worst = perRow * rows;
  return std::max(half, worst);
}

uint32_t RowCoderSeedRun(const uint8_t *row, const uint8_t *seed, uint32_t x, uint32_t n) {
  // 16 bytes at a time while a whole vector lies inside the row, then the
  // rest byte by byte.
  uint32_t i = x;
  while (n - i >= 16 && i < n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(seed + i));
    const uint32_t same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    if (same != 0xFFFF) return i + static_cast<uint32_t>(__builtin_ctz(~same)) - x;
    i += 16;
  }
  while (i < n && row[i] == seed[i]) ++i;
  return i - x;
}

int32_t RowCoderEncode(uint8_t *out, uint32_t *length,
                       const uint8_t *const *rows, uint8_t seed, uint32_t n,
                       uint32_t rowCount, uint32_t pixelSize) {
  if (pixelSize > 32) {
    return -2;
  }
  if (length == nullptr) {
    return -2;
  }
  const uint32_t p = pixelSize == 0 ? 1 : pixelSize;
  if (rowCount == 0 || n == 0) {
    *length = 0;
    return 0;
  }
  if (out == nullptr || rows == nullptr) {
    return -2;
  }
  uint8_t *seedRow = static_cast<uint8_t *>(std::malloc(n));
  if (seedRow == nullptr) {
    return -3;
  }
  std::memset(seedRow, seed, n);

  uint8_t *cursor = out;
  const uint8_t *end = out + *length;
  uint8_t cached = seed;
  const uint8_t *prev = seedRow;
  for (uint32_t r = 0; r < rowCount; ++r) {
    if (!EncodeRow(rows[r], prev, n, p, cached, cursor, end)) {
      std::free(seedRow);
      *length = 0;
      return -4;
    }
    // The seed of the next row is the row just coded; the caller's rows stay
    // in place for the whole call, so no copy is needed.
    prev = rows[r];
  }
  std::free(seedRow);
  *length = static_cast<uint32_t>(cursor - out);
  return 0;
}

int32_t RowCoderEncode(uint8_t *out, uint32_t *length,
                       const uint8_t *const *rows, uint8_t seed, uint32_t n,
                       uint32_t rowCount) {
  return RowCoderEncode(out, length, rows, seed, n, rowCount, 0);
}

int32_t RowCoderCompressRows(const CoderImage *image, uint32_t stride,
                             CoderBuffer *buffer, int32_t bitsPerPixel) {
  if (image == nullptr || image->data == nullptr || image->width == 0 ||
      image->height == 0) {
    return -2;
  }
  if (bitsPerPixel != 2 && bitsPerPixel != 8) {
    return -2;
  }
  if (buffer == nullptr || buffer->data == nullptr) {
    return -2;
  }
  const uint64_t packed =
      static_cast<uint64_t>(image->width) * static_cast<uint32_t>(bitsPerPixel) / 8;
  if (packed > UINT32_MAX || stride < packed) {
    return -2;
  }
  const uint32_t n = static_cast<uint32_t>(packed);
  if (RowCoderBound(n, image->height) > buffer->capacity) {
    return -2;
  }

  const uint8_t **rowArray = nullptr;
  try {
    rowArray = new const uint8_t *[image->height];
  } catch (const std::bad_alloc &) {
    return -3;
  } catch (...) {
    return -1;
  }
  for (uint32_t i = 0; i < image->height; ++i) {
    rowArray[i] = image->data + static_cast<size_t>(i) * stride;
  }
  uint32_t length = buffer->capacity;
  const int32_t rc =
      RowCoderEncode(buffer->data, &length, rowArray, 0, n, image->height, 1);
  delete[] rowArray;
  if (rc == 0 || rc == -4) {
    buffer->used = length;
  }
  return rc;
}

int32_t RowCoderCompress(CoderImage *image, CoderBuffer *buffer,
                         int32_t bitsPerPixel) {
  if (image == nullptr || (bitsPerPixel != 2 && bitsPerPixel != 8)) {
    return -2;
  }
  const uint64_t packed =
      static_cast<uint64_t>(image->width) * static_cast<uint32_t>(bitsPerPixel) / 8;
  if (packed > UINT32_MAX) {
    return -2;
  }
  return RowCoderCompressRows(image, static_cast<uint32_t>(packed), buffer,
                              bitsPerPixel);
}

namespace {

// Reads an extension value; false when the input ends first.
inline bool ReadExtension(const uint8_t *&in, const uint8_t *end,
                          uint32_t &value) {
  uint64_t v = 0;
  for (;;) {
    if (in == end) {
      return false;
    }
    const uint8_t b = *in++;
    v += b;
    if (v > UINT32_MAX) {
      return false;
    }
    if (b != 255) {
      break;
    }
  }
  value = static_cast<uint32_t>(v);
  return true;
}

} // namespace

int32_t RowCoderDecode(uint8_t **out, uint32_t *length, const uint8_t *in,
                       uint8_t seed, uint32_t inLength, uint32_t n,
                       uint32_t pixelSize) {
  if (pixelSize > 32 || length == nullptr) {
    return -2;
  }
  const uint32_t p = pixelSize == 0 ? 1 : pixelSize;
  const uint32_t capacity = *length;
  *length = 0;
  if (n == 0 || inLength == 0) {
    return 0;
  }
  if (out == nullptr || *out == nullptr || in == nullptr) {
    return -2;
  }
  uint8_t *seedRow = static_cast<uint8_t *>(std::malloc(n));
  if (seedRow == nullptr) {
    return -2;
  }
  std::memset(seedRow, seed, n);

  uint8_t *const base = *out;
  const uint8_t *src = in;
  const uint8_t *const srcEnd = in + inLength;
  uint32_t produced = 0;
  uint8_t cached = seed;
  const uint8_t *prev = seedRow;
  int32_t rc = 0;

  while (src < srcEnd) {
    if (static_cast<uint64_t>(produced) + n > capacity) {
      rc = -1;
      break;
    }
    uint8_t *row = base + produced;
    uint32_t x = 0;
    bool complete = false;
    bool bad = false;
    while (!complete) {
      if (src == srcEnd) {
        break;  // the input ends inside this row
      }
      const uint8_t cmd = *src++;
      const bool run = (cmd & 0x80) != 0;
      const uint8_t source = (cmd >> 5) & 3;
      uint32_t seedCount = (cmd >> 3) & 3;
      const uint32_t count = cmd & 7;
      if (seedCount == 3) {
        uint32_t ext;
        if (!ReadExtension(src, srcEnd, ext) || ext > UINT32_MAX - 3) {
          bad = true;
          break;
        }
        seedCount = 3 + ext;
      }
      if (seedCount > n - x) {
        bad = true;
        break;
      }
      std::memcpy(row + x, prev + x, seedCount);
      x += seedCount;
      if (run && count == 0 && x == n) {
        complete = true;  // end of row
        break;
      }
      if (x >= n) {
        bad = true;
        break;
      }
      uint8_t first;
      switch (source) {
      case kSourceNew:
        if (src == srcEnd) {
          bad = true;
          break;
        }
        first = *src++;
        break;
      case kSourceWest:
        if (x == 0) {
          bad = true;
          break;
        }
        first = row[x - 1];
        break;
      case kSourceNorthEast:
        if (x + 1 >= n) {
          bad = true;
          break;
        }
        first = prev[x + 1];
        break;
      default:
        first = cached;
        break;
      }
      if (bad) {
        break;
      }
      if (run) {
        uint32_t runLength = count + 2;
        if (count == 7) {
          uint32_t ext;
          if (!ReadExtension(src, srcEnd, ext) || ext > UINT32_MAX - 9) {
            bad = true;
            break;
          }
          runLength = 9 + ext;
        }
        if (runLength > n - x || x + 1 < p) {
          bad = true;
          break;
        }
        row[x] = first;
        if (p == 1) {
          std::memset(row + x + 1, first, runLength - 1);
        } else {
          for (uint32_t j = x + 1; j < x + runLength; ++j) {
            row[j] = row[j - p];
          }
        }
        x += runLength;
      } else {
        row[x++] = first;
        uint32_t further = count;
        if (further > n - x || static_cast<uint32_t>(srcEnd - src) < further) {
          bad = true;
          break;
        }
        std::memcpy(row + x, src, further);
        x += further;
        src += further;
        if (count == 7) {
          for (;;) {
            if (src == srcEnd) {
              bad = true;
              break;
            }
            const uint32_t chunk = *src++;
            if (chunk > n - x || static_cast<uint32_t>(srcEnd - src) < chunk) {
              bad = true;
              break;
            }
            std::memcpy(row + x, src, chunk);
            x += chunk;
            src += chunk;
            if (chunk != 255) {
              break;
            }
          }
          if (bad) {
            break;
          }
        }
      }
      cached = row[x - 1];
      if (x == n) {
        complete = true;
      }
    }
    if (bad) {
      rc = -2;
      break;
    }
    if (!complete) {
      break;  // a partial last row is not counted
    }
    prev = row;
    produced += n;
  }
  std::free(seedRow);
  *length = produced;
  return rc;
}
