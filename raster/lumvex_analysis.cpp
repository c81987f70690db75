// Lumvex block analysis: region statistics, edge strength, the middle colour
// and the palette builders.
#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "raster/lumvex_block.h"

namespace {

// Present-component bytes (0xFF << level) & 0xFF, others 0.
uint32_t LevelMask(int32_t level) {
  const uint32_t b = (0xFFu << level) & 0xFFu;
  return (b * 0x01010101u) & LumvexPresentMask();
}

// 0 for level 0, else 1 << (level - 1) in the present-component bytes.
uint32_t LevelHalf(int32_t level) {
  if (level <= 0) return 0;
  return ((1u << (level - 1)) * 0x01010101u) & LumvexPresentMask();
}

// Bytes in which component c takes part in comparisons.
bool Present(int c) {
  const LumvexCoderState &st = g_lumvexState;
  if (c == 0) return true;
  if (c <= 2) return st.mask12 != 0;
  return st.mask3 != 0;
}

// Widens an entry's per-byte minimum and maximum by the value v: a byte
// above the maximum becomes the maximum, otherwise one below the minimum
// becomes the minimum. Since minimum <= maximum in every byte, that is the
// bytewise minimum and maximum.
inline void Widen(uint32_t &mn, uint32_t &mx, uint32_t v) {
  const __m128i x = _mm_cvtsi32_si128(static_cast<int>(v));
  mn = static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_min_epu8(_mm_cvtsi32_si128(static_cast<int>(mn)), x)));
  mx = static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_max_epu8(_mm_cvtsi32_si128(static_cast<int>(mx)), x)));
}

// Widens [mn, mx] to take in [bmn, bmx] in every byte.
void WidenRange(uint32_t &mn, uint32_t &mx, uint32_t bmn, uint32_t bmx) {
  for (int k = 0; k < 4; ++k) {
    const uint32_t sh = 8 * k;
    if (LumvexByte(bmx, k) > LumvexByte(mx, k)) {
      mx = (mx & ~(0xFFu << sh)) | (LumvexByte(bmx, k) << sh);
    }
    if (LumvexByte(bmn, k) < LumvexByte(mn, k)) {
      mn = (mn & ~(0xFFu << sh)) | (LumvexByte(bmn, k) << sh);
    }
  }
}

// True when p lies within 16 of the entry [mn, mx] on both sides, in every
// present component.
bool WithinTolerance(uint32_t p, uint32_t mn, uint32_t mx) {
  for (int c = 0; c < 4; ++c) {
    if (!Present(c)) continue;
    const int32_t v = static_cast<int32_t>(LumvexByte(p, c));
    if (v - static_cast<int32_t>(LumvexByte(mn, c)) >= 16) return false;
    if (static_cast<int32_t>(LumvexByte(mx, c)) - v >= 16) return false;
  }
  return true;
}

// 4 bytes as the low lane of a vector, and back.
inline __m128i Lane(uint32_t v) { return _mm_cvtsi32_si128(static_cast<int>(v)); }
inline uint32_t Word(__m128i v) { return static_cast<uint32_t>(_mm_cvtsi128_si32(v)); }

// Bytes 0 .. 3 of the low lane: the smallest of the four lanes' bytes.
inline __m128i MinLanes(__m128i v) {
  v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
  return _mm_min_epu8(v, _mm_srli_si128(v, 4));
}
inline __m128i MaxLanes(__m128i v) {
  v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
  return _mm_max_epu8(v, _mm_srli_si128(v, 4));
}

// Vector g of the block's 16: every byte of lane j holds the pixel number
// 4 g + j.
struct PixelNumbers {
  alignas(16) __m128i v[16];
};
const PixelNumbers kPixelNumbers = [] {
  PixelNumbers t;
  for (int g = 0; g < 16; ++g) {
    t.v[g] = _mm_set_epi8(static_cast<char>(4 * g + 3), static_cast<char>(4 * g + 3),
                          static_cast<char>(4 * g + 3), static_cast<char>(4 * g + 3),
                          static_cast<char>(4 * g + 2), static_cast<char>(4 * g + 2),
                          static_cast<char>(4 * g + 2), static_cast<char>(4 * g + 2),
                          static_cast<char>(4 * g + 1), static_cast<char>(4 * g + 1),
                          static_cast<char>(4 * g + 1), static_cast<char>(4 * g + 1),
                          static_cast<char>(4 * g), static_cast<char>(4 * g),
                          static_cast<char>(4 * g), static_cast<char>(4 * g));
  }
  return t;
}();

}  // namespace

void LumvexRegionStats(const uint32_t block[64], uint8_t minPixels[9][4],
                       uint8_t maxPixels[9][4], int32_t ranges[9],
                       int32_t rangeComponents[9]) {
  // Each quadrant: the bytewise minimum and maximum of its 16 values, then
  // for each byte the first pixel that holds it: the smallest pixel number
  // among those whose byte equals the extreme (a strictly smaller or larger
  // value replaces the current extreme in a scan, so the first occurrence
  // wins).
  uint32_t mnv[9], mxv[9], mni[9], mxi[9];
  const __m128i ones = _mm_set1_epi8(-1);
  for (int q = 0; q < 4; ++q) {
    const __m128i *src = reinterpret_cast<const __m128i *>(block + 16 * q);
    __m128i v[4];
    for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(src + i);
    const __m128i mn = MinLanes(_mm_min_epu8(_mm_min_epu8(v[0], v[1]), _mm_min_epu8(v[2], v[3])));
    const __m128i mx = MaxLanes(_mm_max_epu8(_mm_max_epu8(v[0], v[1]), _mm_max_epu8(v[2], v[3])));
    const __m128i bmn = _mm_shuffle_epi32(mn, 0), bmx = _mm_shuffle_epi32(mx, 0);
    __m128i firstMin = ones, firstMax = ones;
    for (int i = 0; i < 4; ++i) {
      // A byte that holds the extreme keeps its pixel number, any other
      // becomes 0xFF (above every pixel number).
      const __m128i number = _mm_load_si128(&kPixelNumbers.v[4 * q + i]);
      const __m128i atMin = _mm_cmpeq_epi8(v[i], bmn), atMax = _mm_cmpeq_epi8(v[i], bmx);
      firstMin = _mm_min_epu8(firstMin, _mm_or_si128(number, _mm_xor_si128(atMin, ones)));
      firstMax = _mm_min_epu8(firstMax, _mm_or_si128(number, _mm_xor_si128(atMax, ones)));
    }
    mnv[q] = Word(mn);
    mxv[q] = Word(mx);
    mni[q] = Word(MinLanes(firstMin));
    mxi[q] = Word(MinLanes(firstMax));
  }
  // Combined regions; the first region's extreme stays unless the second's
  // is strictly beyond it, so every extreme is the first in block order.
  static constexpr int kCombine[5][3] = {
      {4, 0, 1}, {5, 2, 3}, {8, 4, 5}, {6, 0, 2}, {7, 1, 3}};
  for (const auto &cmb : kCombine) {
    const int r = cmb[0], a = cmb[1], b = cmb[2];
    const __m128i amn = Lane(mnv[a]), bmn = Lane(mnv[b]);
    const __m128i amx = Lane(mxv[a]), bmx = Lane(mxv[b]);
    const __m128i mn = _mm_min_epu8(amn, bmn), mx = _mm_max_epu8(amx, bmx);
    // b's extreme wins where it differs from a's and is the combined one.
    const __m128i bLower = _mm_andnot_si128(_mm_cmpeq_epi8(amn, bmn), _mm_cmpeq_epi8(mn, bmn));
    const __m128i bHigher = _mm_andnot_si128(_mm_cmpeq_epi8(amx, bmx), _mm_cmpeq_epi8(mx, bmx));
    mni[r] = (mni[b] & Word(bLower)) | (mni[a] & ~Word(bLower));
    mxi[r] = (mxi[b] & Word(bHigher)) | (mxi[a] & ~Word(bHigher));
    mnv[r] = Word(mn);
    mxv[r] = Word(mx);
  }
  const LumvexCoderState &st = g_lumvexState;
  for (int r = 0; r < 9; ++r) {
    std::memcpy(minPixels[r], &mni[r], 4);
    std::memcpy(maxPixels[r], &mxi[r], 4);
    const uint32_t span = Word(_mm_subs_epu8(Lane(mxv[r]), Lane(mnv[r])));
    int32_t best = static_cast<int32_t>(span & 0xFF);
    int32_t comp = 0;
    if (st.mask12 != 0) {
      for (int k = 1; k <= 2; ++k) {
        const int32_t range = static_cast<int32_t>(LumvexByte(span, k));
        if (range > best) {
          best = range;
          comp = k;
        }
      }
    }
    if (st.mask3 != 0 && static_cast<int32_t>(LumvexByte(span, 3)) > best) {
      best = static_cast<int32_t>(LumvexByte(span, 3));
      comp = 3;
    }
    ranges[r] = best;
    rangeComponents[r] = comp;
  }
}

int32_t LumvexEdgeStrength(const uint32_t block[64], int32_t width,
                           int32_t height) {
  if (width != 8 || height != 8) {
    // Generic form over a width x height corner of the block.
    auto at = [&](int r, int c) { return block[32 * (c / 4) + 4 * r + (c % 4)]; };
    auto diff = [](uint32_t a, uint32_t b) {
      int32_t m = 0;
      for (int k = 0; k < 4; ++k) {
        if (!Present(k)) continue;
        const int32_t d = std::abs(static_cast<int32_t>(LumvexByte(a, k)) -
                                   static_cast<int32_t>(LumvexByte(b, k)));
        if (d > m) m = d;
      }
      return m;
    };
    if (width > 8) width = 8;
    if (height > 8) height = 8;
    int32_t e = 0;
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        if (c + 1 < width && diff(at(r, c), at(r, c + 1)) > e) e = diff(at(r, c), at(r, c + 1));
        if (r + 1 < height && diff(at(r, c), at(r + 1, c)) > e) e = diff(at(r, c), at(r + 1, c));
      }
    }
    return e;
  }
  // 8 x 8: a row of a half is one vector of 4 values. Absolute differences
  // of unsigned bytes are (a -sat b) | (b -sat a).
  auto absdiff = [](__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  };
  const int present = static_cast<int>(LumvexPresentMask());
  const __m128i all = _mm_set1_epi32(present);
  // Horizontal pairs within a half: values 0-1, 1-2, 2-3 of a row.
  const __m128i within = _mm_set_epi32(0, present, present, present);
  // The pair across the halves: the left row's value 3 and the right row's
  // value 0, brought to lane 0.
  const __m128i across = _mm_set_epi32(0, 0, 0, present);
  const __m128i *lft = reinterpret_cast<const __m128i *>(block);
  const __m128i *rgt = reinterpret_cast<const __m128i *>(block + 32);
  __m128i acc = _mm_setzero_si128();
  __m128i prevL = _mm_loadu_si128(lft), prevR = _mm_loadu_si128(rgt);
  for (int r = 0; r < 8; ++r) {
    const __m128i l = r == 0 ? prevL : _mm_loadu_si128(lft + r);
    const __m128i rr = r == 0 ? prevR : _mm_loadu_si128(rgt + r);
    acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(l, _mm_srli_si128(l, 4)), within));
    acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(rr, _mm_srli_si128(rr, 4)), within));
    acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(_mm_srli_si128(l, 12), rr), across));
    if (r > 0) {
      acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(l, prevL), all));
      acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(rr, prevR), all));
    }
    prevL = l;
    prevR = rr;
  }
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 8));
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 4));
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 2));
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 1));
  return _mm_cvtsi128_si32(acc) & 0xFF;
}

uint32_t LumvexMiddleColour(const uint32_t block[64],
                            const uint8_t minPixels[9][4],
                            const uint8_t maxPixels[9][4]) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const uint32_t mid = (LumvexByte(block[minPixels[8][k]], k) +
                          LumvexByte(block[maxPixels[8][k]], k) + 1) >> 1;
    v |= mid << (8 * k);
  }
  return v;
}

namespace {

// The masked values of up to 12 palette entries, searched all at once: bit
// e of the result is set when entry e holds value (the slots past the entry
// count are cut off).
struct EntrySearch {
  alignas(16) uint32_t found[12] = {};
  int32_t n = 0;
  void Add(uint32_t value) { found[n++] = value; }
  uint32_t Match(uint32_t value) const {
    const __m128i v = _mm_set1_epi32(static_cast<int>(value));
    const __m128i *f = reinterpret_cast<const __m128i *>(found);
    uint32_t bits = static_cast<uint32_t>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(f), v))));
    if (n > 4) {
      bits |= static_cast<uint32_t>(_mm_movemask_ps(
                  _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(f + 1), v))))
              << 4;
      if (n > 8) {
        bits |= static_cast<uint32_t>(_mm_movemask_ps(
                    _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(f + 2), v))))
                << 8;
      }
    }
    return bits & ((1u << n) - 1);
  }
};

// True when each of the 4 values at p equals the one before it (the first
// the value `previous`) under the mask m.
inline bool SameAsBefore(const uint32_t *p, uint32_t previous, __m128i m) {
  const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), m);
  const __m128i before = _mm_and_si128(
      _mm_or_si128(_mm_slli_si128(v, 4), _mm_cvtsi32_si128(static_cast<int>(previous))), m);
  return _mm_movemask_epi8(_mm_cmpeq_epi32(v, before)) == 0xFFFF;
}

// The bytewise minimum and maximum of 4 values.
inline void Extremes(__m128i v, uint32_t *mn, uint32_t *mx) {
  __m128i lo = _mm_min_epu8(v, _mm_srli_si128(v, 8));
  lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
  __m128i hi = _mm_max_epu8(v, _mm_srli_si128(v, 8));
  hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
  *mn = static_cast<uint32_t>(_mm_cvtsi128_si32(lo));
  *mx = static_cast<uint32_t>(_mm_cvtsi128_si32(hi));
}

// True when all 64 values equal the first under the mask.
bool OneColour(const uint32_t *pixels, uint32_t mask) {
  const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
  const __m128i first = _mm_and_si128(_mm_set1_epi32(static_cast<int>(pixels[0])), m);
  const __m128i *src = reinterpret_cast<const __m128i *>(pixels);
  __m128i same = _mm_set1_epi8(-1);
  for (int i = 0; i < 16; ++i) {
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(src + i), m), first));
  }
  return _mm_movemask_epi8(same) == 0xFFFF;
}

// The masked palette's pixel scan, the previous pixel and its index in
// locals (stores through the byte pointer may alias everything else) and
// the entries searched all at once up to 12 entries.
int32_t MaskedScan(const uint32_t *pixels, int32_t count, int32_t limit, uint32_t mask,
                   uint32_t *colours, uint8_t *indices) {
  uint32_t previous = pixels[0];
  uint8_t previousIndex = 0;
  colours[0] = previous;
  indices[0] = 0;
  int32_t n = 1;
  if (limit <= 12) {
    EntrySearch search;
    search.Add(previous & mask);
    const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
    // One pixel; false when it would pass the limit.
    auto step = [&](int32_t i) -> bool {
      const uint32_t p = pixels[i];
      // A pixel equal to the one before it at the level joins its entry
      // (no earlier entry can match either).
      if (((p ^ previous) & mask) != 0) {
        const uint32_t hit = search.Match(p & mask);
        if (hit == 0) {
          if (n >= limit) return false;
          colours[n] = p;
          search.Add(p & mask);
          previousIndex = static_cast<uint8_t>(n++);
        } else {
          previousIndex = static_cast<uint8_t>(__builtin_ctz(hit));
        }
      }
      previous = p;
      indices[i] = previousIndex;
      return true;
    };
    // Pixels 1-3 one by one, then groups of four from pixel 4: a group that
    // only repeats the pixel before it takes its index at once.
    int32_t i = 1;
    for (; i < count && i < 4; ++i) {
      if (!step(i)) return 0;
    }
    for (; i + 4 <= count; i += 4) {
      if (SameAsBefore(pixels + i, previous, m)) {
        std::memset(indices + i, previousIndex, 4);
        previous = pixels[i + 3];
        continue;
      }
      if (!step(i) || !step(i + 1) || !step(i + 2) || !step(i + 3)) return 0;
    }
    for (; i < count; ++i) {
      if (!step(i)) return 0;
    }
    return n;
  }
  for (int32_t i = 1; i < count; ++i) {
    const uint32_t p = pixels[i];
    if (((p ^ previous) & mask) != 0) {
      int32_t e = 0;
      while (e < n && ((colours[e] ^ p) & mask) != 0) ++e;
      if (e == n) {
        if (n >= limit) return 0;
        colours[n++] = p;
      }
      previousIndex = static_cast<uint8_t>(e);
    }
    previous = p;
    indices[i] = previousIndex;
  }
  return n;
}

}  // namespace

int32_t LumvexMaskedPalette(const uint32_t *pixels, int32_t count,
                            int32_t limit, int32_t level, uint32_t *colours,
                            uint8_t *indices) {
  if (count <= 0 || limit <= 0) return 0;
  const uint32_t mask = LevelMask(level);
  if (count == 64 && OneColour(pixels, mask)) {
    // Most blocks of a page are flat: one entry, every index 0.
    colours[0] = (pixels[0] & mask) | LevelHalf(level);
    std::memset(indices, 0, 64);
    return 1;
  }
  const int32_t n = MaskedScan(pixels, count, limit, mask, colours, indices);
  if (n == 0) return 0;
  const uint32_t half = LevelHalf(level);
  for (int32_t e = 0; e < n; ++e) colours[e] = (colours[e] & mask) | half;
  return n;
}

int32_t LumvexMaskedPaletteBlock(const uint32_t block[64], int32_t limit,
                                 uint32_t *colours, uint8_t indices[64],
                                 int32_t level) {
  std::memset(indices, 0, 64);
  return LumvexMaskedPalette(block, 64, limit, level, colours, indices);
}

namespace {

// The range palette's pixel scan. An entry's minimum keeps the masked bits
// of its first pixel, so the entries are searched by those.
int32_t RangeScan(const uint32_t *pixels, int32_t count, int32_t limit, uint32_t mask,
                  uint32_t *maxima, uint32_t *minima, uint8_t *indices) {
  maxima[0] = minima[0] = pixels[0];
  indices[0] = 0;
  int32_t n = 1;
  if (limit <= 12) {
    EntrySearch search;
    search.Add(pixels[0] & mask);
    uint32_t previous = pixels[0];
    int32_t e = 0;
    const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
    for (int32_t i = 1; i < count; ++i) {
      if ((i & 3) == 0 && i + 4 <= count && SameAsBefore(pixels + i, previous, m)) {
        // Four pixels of the previous pixel's entry: the entry's range
        // takes in their bytewise extremes at once.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + i));
        uint32_t mn, mx;
        Extremes(v, &mn, &mx);
        Widen(minima[e], maxima[e], mn);
        Widen(minima[e], maxima[e], mx);
        std::memset(indices + i, e, 4);
        previous = pixels[i + 3];
        i += 3;
        continue;
      }
      const uint32_t p = pixels[i];
      if (((p ^ previous) & mask) != 0) {
        const uint32_t hit = search.Match(p & mask);
        if (hit == 0) {
          if (n >= limit) return 0;
          maxima[n] = minima[n] = p;
          search.Add(p & mask);
          e = n++;
          previous = p;
          indices[i] = static_cast<uint8_t>(e);
          continue;
        }
        e = __builtin_ctz(hit);
      }
      Widen(minima[e], maxima[e], p);
      previous = p;
      indices[i] = static_cast<uint8_t>(e);
    }
    return n;
  }
  for (int32_t i = 1; i < count; ++i) {
    const uint32_t p = pixels[i];
    int32_t e;
    if (((p ^ pixels[i - 1]) & mask) == 0) {
      e = indices[i - 1];
    } else {
      e = 0;
      while (e < n && ((minima[e] ^ p) & mask) != 0) ++e;
    }
    if (e == n) {
      if (n >= limit) return 0;
      maxima[n] = minima[n] = p;
      ++n;
    } else {
      Widen(minima[e], maxima[e], p);
    }
    indices[i] = static_cast<uint8_t>(e);
  }
  return n;
}

}  // namespace

int32_t LumvexRangePalette(const uint32_t *pixels, int32_t count,
                           int32_t limit, int32_t level, uint32_t *maxima,
                           uint32_t *minima, uint8_t *indices) {
  if (count <= 0 || limit <= 0) return 0;
  return RangeScan(pixels, count, limit, LevelMask(level), maxima, minima, indices);
}

namespace {
uint32_t MidColour(uint32_t mn, uint32_t mx) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    v |= ((LumvexByte(mn, k) + LumvexByte(mx, k)) >> 1) << (8 * k);
  }
  return v;
}
}  // namespace

int32_t LumvexRangePaletteBlock(const uint32_t block[64], int32_t limit,
                                uint32_t *colours, uint8_t indices[64],
                                int32_t level) {
  std::memset(indices, 0, 64);
  if (limit > 9) limit = 9;
  uint32_t maxima[9], minima[9];
  const int32_t n = LumvexRangePalette(block, 64, limit, level, maxima, minima,
                                       indices);
  for (int32_t e = 0; e < n; ++e) colours[e] = MidColour(minima[e], maxima[e]);
  return n;
}

int32_t LumvexTolerancePalette(const uint32_t *pixels, int32_t count,
                               int32_t limit, uint32_t *maxima,
                               uint32_t *minima, uint8_t *indices) {
  if (count <= 0 || limit <= 0) return 0;
  maxima[0] = minima[0] = pixels[0];
  indices[0] = 0;
  int32_t n = 1;
  for (int32_t i = 1; i < count; ++i) {
    const uint32_t p = pixels[i];
    int32_t e = 0;
    while (e < n && !WithinTolerance(p, minima[e], maxima[e])) ++e;
    if (e == n) {
      if (n >= limit) return 0;
      maxima[n] = minima[n] = p;
      ++n;
    } else {
      Widen(minima[e], maxima[e], p);
    }
    indices[i] = static_cast<uint8_t>(e);
  }
  return n;
}

int32_t LumvexTolerancePaletteBlock(const uint32_t block[64], int32_t limit,
                                    uint32_t *colours, uint8_t indices[64]) {
  std::memset(indices, 0, 64);
  if (limit > 9) limit = 9;
  uint32_t maxima[9], minima[9];
  const int32_t n = LumvexTolerancePalette(block, 64, limit, maxima, minima,
                                           indices);
  for (int32_t e = 0; e < n; ++e) colours[e] = MidColour(minima[e], maxima[e]);
  return n;
}

namespace {

// Shared shape of the merges: entry j of B goes to the first of A's original
// entries that `match` accepts, or is appended; the index run is renumbered.
template <typename Match, typename Join, typename Append>
int32_t Merge(int32_t countA, int32_t countB, uint8_t *indexRun,
              int32_t runLength, int32_t limit, Match match, Join join,
              Append append) {
  uint8_t map[256];
  const int32_t original = countA;
  if (countB > 256) return 0;
  for (int32_t j = 0; j < countB; ++j) {
    int32_t i = 0;
    while (i < original && !match(i, j)) ++i;
    if (i < original) {
      join(i, j);
      map[j] = static_cast<uint8_t>(i);
    } else {
      if (countA >= limit) return 0;
      append(countA, j);
      map[j] = static_cast<uint8_t>(countA);
      ++countA;
    }
  }
  for (int32_t k = 0; k < runLength; ++k) {
    if (indexRun[k] < countB) indexRun[k] = map[indexRun[k]];
  }
  return countA;
}

}  // namespace

int32_t LumvexMergeMasked(uint32_t *coloursA, int32_t countA, int32_t,
                          const uint32_t *coloursB, int32_t countB,
                          uint8_t *indexRun, int32_t runLength, int32_t limit,
                          int32_t level) {
  const uint32_t mask = LevelMask(level);
  return Merge(
      countA, countB, indexRun, runLength, limit,
      [&](int32_t i, int32_t j) { return ((coloursA[i] ^ coloursB[j]) & mask) == 0; },
      [](int32_t, int32_t) {},
      [&](int32_t i, int32_t j) { coloursA[i] = coloursB[j]; });
}

int32_t LumvexMergeRange(uint32_t *maximaA, uint32_t *minimaA, int32_t countA,
                         int32_t, const uint32_t *maximaB,
                         const uint32_t *minimaB, int32_t countB,
                         uint8_t *indexRun, int32_t runLength, int32_t limit,
                         int32_t level) {
  const uint32_t mask = LevelMask(level);
  return Merge(
      countA, countB, indexRun, runLength, limit,
      [&](int32_t i, int32_t j) { return ((minimaA[i] ^ minimaB[j]) & mask) == 0; },
      [&](int32_t i, int32_t j) { WidenRange(minimaA[i], maximaA[i], minimaB[j], maximaB[j]); },
      [&](int32_t i, int32_t j) {
        minimaA[i] = minimaB[j];
        maximaA[i] = maximaB[j];
      });
}

int32_t LumvexMergeTolerance(uint32_t *maximaA, uint32_t *minimaA,
                             int32_t countA, int32_t, const uint32_t *maximaB,
                             const uint32_t *minimaB, int32_t countB,
                             uint8_t *indexRun, int32_t runLength,
                             int32_t limit) {
  auto fits = [&](int32_t i, int32_t j) {
    for (int c = 0; c < 4; ++c) {
      if (!Present(c)) continue;
      const uint32_t hi = LumvexByte(maximaA[i], c) > LumvexByte(maximaB[j], c)
                              ? LumvexByte(maximaA[i], c)
                              : LumvexByte(maximaB[j], c);
      const uint32_t lo = LumvexByte(minimaA[i], c) < LumvexByte(minimaB[j], c)
                              ? LumvexByte(minimaA[i], c)
                              : LumvexByte(minimaB[j], c);
      if (hi - lo >= 16) return false;
    }
    return true;
  };
  return Merge(
      countA, countB, indexRun, runLength, limit, fits,
      [&](int32_t i, int32_t j) { WidenRange(minimaA[i], maximaA[i], minimaB[j], maximaB[j]); },
      [&](int32_t i, int32_t j) {
        minimaA[i] = minimaB[j];
        maximaA[i] = maximaB[j];
      });
}
