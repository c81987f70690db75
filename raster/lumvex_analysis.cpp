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

// Vector g of the block's 16: every byte of lane j holds 0xFF minus the
// pixel number 4 g + j (the first pixel is the largest, so the first pixel
// holding a value is a maximum, and 0xFF - n is n ^ 0xFF).
struct PixelNumbers {
  alignas(16) __m128i v[16];
};
const PixelNumbers kPixelNumbers = [] {
  PixelNumbers t;
  for (int g = 0; g < 16; ++g) {
    auto lane = [&](int j) { return static_cast<int>(0x01010101u * (0xFFu - 4u * g - j)); };
    t.v[g] = _mm_set_epi32(lane(3), lane(2), lane(1), lane(0));
  }
  return t;
}();

// Every lane: lane q of v.
inline __m128i SpreadLane(__m128i v, int q) {
  switch (q) {
    case 0: return _mm_shuffle_epi32(v, 0x00);
    case 1: return _mm_shuffle_epi32(v, 0x55);
    case 2: return _mm_shuffle_epi32(v, 0xAA);
    default: return _mm_shuffle_epi32(v, 0xFF);
  }
}

// Lane q of the result: the bytewise minimum of the four lanes of f[q].
inline __m128i MinLanesOfFour(const __m128i f[4]) {
  const __m128i u = _mm_min_epu8(_mm_unpacklo_epi32(f[0], f[1]), _mm_unpackhi_epi32(f[0], f[1]));
  const __m128i w = _mm_min_epu8(_mm_unpacklo_epi32(f[2], f[3]), _mm_unpackhi_epi32(f[2], f[3]));
  return _mm_min_epu8(_mm_unpacklo_epi64(u, w), _mm_unpackhi_epi64(u, w));
}

// Lane q of the result: the bytewise maximum of the four lanes of f[q].
inline __m128i MaxLanesOfFour(const __m128i f[4]) {
  const __m128i u = _mm_max_epu8(_mm_unpacklo_epi32(f[0], f[1]), _mm_unpackhi_epi32(f[0], f[1]));
  const __m128i w = _mm_max_epu8(_mm_unpacklo_epi32(f[2], f[3]), _mm_unpackhi_epi32(f[2], f[3]));
  return _mm_max_epu8(_mm_unpacklo_epi64(u, w), _mm_unpackhi_epi64(u, w));
}

// Combines region pairs lane by lane: the extreme of (a, b) and its pixel
// number, a's unless b's is strictly beyond it in that byte.
struct Extreme {
  __m128i value, number;
};
inline Extreme CombineMin(Extreme a, Extreme b) {
  const __m128i v = _mm_min_epu8(a.value, b.value);
  const __m128i keepA = _mm_cmpeq_epi8(v, a.value);
  return {v, _mm_or_si128(_mm_and_si128(keepA, a.number), _mm_andnot_si128(keepA, b.number))};
}
inline Extreme CombineMax(Extreme a, Extreme b) {
  const __m128i v = _mm_max_epu8(a.value, b.value);
  const __m128i keepA = _mm_cmpeq_epi8(v, a.value);
  return {v, _mm_or_si128(_mm_and_si128(keepA, a.number), _mm_andnot_si128(keepA, b.number))};
}
template <int Pattern>
inline Extreme Pick(Extreme e) {
  return {_mm_shuffle_epi32(e.value, Pattern), _mm_shuffle_epi32(e.number, Pattern)};
}

// The spans of four regions: lane r of the range is the largest span of a
// compared byte, lane r of the bits the first byte holding it (bit 4 r + k
// set where byte k does).
inline __m128i LargestSpan(__m128i mn, __m128i mx, __m128i compared, int *bits) {
  const __m128i span = _mm_and_si128(_mm_subs_epu8(mx, mn), compared);
  __m128i m = _mm_max_epu8(span, _mm_srli_epi32(span, 8));
  m = _mm_and_si128(_mm_max_epu8(m, _mm_srli_epi32(m, 16)), _mm_set1_epi32(0xFF));
  __m128i every = _mm_or_si128(m, _mm_slli_epi32(m, 8));
  every = _mm_or_si128(every, _mm_slli_epi32(every, 16));
  *bits = _mm_movemask_epi8(_mm_cmpeq_epi8(span, every));
  return m;
}

}  // namespace

void LumvexRegionStats(const uint32_t block[64], uint8_t minPixels[9][4],
                       uint8_t maxPixels[9][4], int32_t ranges[9],
                       int32_t rangeComponents[9]) {
  // Each quadrant: the bytewise minimum and maximum of its 16 values, then
  // for each byte the first pixel that holds it: the smallest pixel number
  // among those whose byte equals the extreme (a strictly smaller or larger
  // value replaces the current extreme in a scan, so the first occurrence
  // wins). Pixel numbers are carried as 0xFF - n until the end. The four
  // quadrants' extremes are brought down together, lane q for quadrant q.
  __m128i lanesMin[4], lanesMax[4];
  for (int q = 0; q < 4; ++q) {
    const __m128i *src = reinterpret_cast<const __m128i *>(block + 16 * q);
    const __m128i v0 = _mm_loadu_si128(src), v1 = _mm_loadu_si128(src + 1);
    const __m128i v2 = _mm_loadu_si128(src + 2), v3 = _mm_loadu_si128(src + 3);
    lanesMin[q] = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
    lanesMax[q] = _mm_max_epu8(_mm_max_epu8(v0, v1), _mm_max_epu8(v2, v3));
  }
  const __m128i quadMin = MinLanesOfFour(lanesMin), quadMax = MaxLanesOfFour(lanesMax);
  __m128i firstMin[4], firstMax[4];
  for (int q = 0; q < 4; ++q) {
    const __m128i *src = reinterpret_cast<const __m128i *>(block + 16 * q);
    const __m128i mn = SpreadLane(quadMin, q), mx = SpreadLane(quadMax, q);
    // A byte that holds the extreme keeps its number, any other becomes 0.
    const __m128i *numbers = &kPixelNumbers.v[4 * q];
    __m128i v = _mm_loadu_si128(src);
    __m128i fMin = _mm_and_si128(_mm_load_si128(numbers), _mm_cmpeq_epi8(v, mn));
    __m128i fMax = _mm_and_si128(_mm_load_si128(numbers), _mm_cmpeq_epi8(v, mx));
    for (int i = 1; i < 4; ++i) {
      v = _mm_loadu_si128(src + i);
      const __m128i number = _mm_load_si128(numbers + i);
      fMin = _mm_max_epu8(fMin, _mm_and_si128(number, _mm_cmpeq_epi8(v, mn)));
      fMax = _mm_max_epu8(fMax, _mm_and_si128(number, _mm_cmpeq_epi8(v, mx)));
    }
    firstMin[q] = fMin;
    firstMax[q] = fMax;
  }
  const Extreme qMin = {quadMin, MaxLanesOfFour(firstMin)};
  const Extreme qMax = {quadMax, MaxLanesOfFour(firstMax)};
  // Lanes 4-7: regions 4 (Q0 + Q1), 5 (Q2 + Q3), 6 (Q0 + Q2), 7 (Q1 + Q3);
  // lane 0 of the last: region 8 (4 + 5). The first region's extreme stays
  // unless the second's is strictly beyond it, so every extreme is the
  // first in block order.
  constexpr int kFirsts = _MM_SHUFFLE(1, 0, 2, 0), kSeconds = _MM_SHUFFLE(3, 2, 3, 1);
  const Extreme hMin = CombineMin(Pick<kFirsts>(qMin), Pick<kSeconds>(qMin));
  const Extreme hMax = CombineMax(Pick<kFirsts>(qMax), Pick<kSeconds>(qMax));
  constexpr int kSecond = _MM_SHUFFLE(1, 1, 1, 1);
  const Extreme wMin = CombineMin(hMin, Pick<kSecond>(hMin));
  const Extreme wMax = CombineMax(hMax, Pick<kSecond>(hMax));

  const __m128i ones = _mm_set1_epi8(-1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(minPixels[0]), _mm_xor_si128(qMin.number, ones));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(minPixels[4]), _mm_xor_si128(hMin.number, ones));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(maxPixels[0]), _mm_xor_si128(qMax.number, ones));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(maxPixels[4]), _mm_xor_si128(hMax.number, ones));
  const uint32_t mn8 = ~Word(wMin.number), mx8 = ~Word(wMax.number);
  std::memcpy(minPixels[8], &mn8, 4);
  std::memcpy(maxPixels[8], &mx8, 4);

  // Byte 0 always takes part, bytes 1 and 2 with their mask, byte 3 with
  // its own; of equal spans the lowest byte wins.
  const LumvexCoderState &st = g_lumvexState;
  const uint32_t compared = 0xFFu | (st.mask12 != 0 ? 0x00FFFF00u : 0u) |
                            (st.mask3 != 0 ? 0xFF000000u : 0u);
  const __m128i cmp = _mm_set1_epi32(static_cast<int>(compared));
  int bitsQ, bitsH, bitsW;
  const __m128i rq = LargestSpan(qMin.value, qMax.value, cmp, &bitsQ);
  const __m128i rh = LargestSpan(hMin.value, hMax.value, cmp, &bitsH);
  const __m128i rw = LargestSpan(wMin.value, wMax.value, cmp, &bitsW);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(ranges), rq);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(ranges + 4), rh);
  ranges[8] = _mm_cvtsi128_si32(rw);
  for (int r = 0; r < 4; ++r) {
    rangeComponents[r] = __builtin_ctz(static_cast<uint32_t>(bitsQ) >> (4 * r));
    rangeComponents[4 + r] = __builtin_ctz(static_cast<uint32_t>(bitsH) >> (4 * r));
  }
  rangeComponents[8] = __builtin_ctz(static_cast<uint32_t>(bitsW));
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
  // of unsigned bytes are (a -sat b) | (b -sat a). Every pair compared is a
  // real pair (the right half's last value is paired with itself), so the
  // absent components are masked once, at the end.
  auto absdiff = [](__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  };
  const __m128i *lft = reinterpret_cast<const __m128i *>(block);
  const __m128i *rgt = reinterpret_cast<const __m128i *>(block + 32);
  // One half after the other, so that a half's rows stay in registers. The
  // left half's rows against their values 1-3 and the right row's value 0,
  // and against the row above; the right half's rows against their values
  // 1-3 and their own value 3 again, and against the row above.
  __m128i acc = _mm_setzero_si128();
  __m128i prev = _mm_loadu_si128(lft);
  for (int r = 0; r < 8; ++r) {
    const __m128i l = r == 0 ? prev : _mm_loadu_si128(lft + r);
    const __m128 lf = _mm_castsi128_ps(l);
    const __m128 joint =
        _mm_shuffle_ps(lf, _mm_castsi128_ps(_mm_loadu_si128(rgt + r)), _MM_SHUFFLE(0, 0, 3, 3));
    const __m128i next = _mm_castps_si128(_mm_shuffle_ps(lf, joint, _MM_SHUFFLE(2, 0, 2, 1)));
    acc = _mm_max_epu8(acc, absdiff(l, next));
    if (r > 0) acc = _mm_max_epu8(acc, absdiff(l, prev));
    prev = l;
  }
  prev = _mm_loadu_si128(rgt);
  for (int r = 0; r < 8; ++r) {
    const __m128i rr = r == 0 ? prev : _mm_loadu_si128(rgt + r);
    acc = _mm_max_epu8(acc, absdiff(rr, _mm_shuffle_epi32(rr, _MM_SHUFFLE(3, 3, 2, 1))));
    if (r > 0) acc = _mm_max_epu8(acc, absdiff(rr, prev));
    prev = rr;
  }
  acc = _mm_and_si128(acc, _mm_set1_epi32(static_cast<int>(LumvexPresentMask())));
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

// The masked values of up to 4 V palette entries, searched all at once:
// the result is not 0 when an entry holds value, and Entry of it is the
// entry. V is fixed by the limit, so the search tests no count. The slots
// past the entry count hold all ones, which no value under a mask with a
// clear bit can equal (Fill); under the full mask they are cut off by the
// live bits instead.
template <int V, bool Fill>
struct EntrySearch {
  // Bits of the result for each entry: with more than 4 entries the
  // compares are packed to 16-bit lanes, 2 bits an entry.
  static constexpr int kBits = V == 1 ? 1 : 2;
  alignas(16) uint32_t found[4 * V];
  int32_t n = 0;
  uint32_t live = 0;
  EntrySearch() {
    for (int i = 0; i < 4 * V; ++i) found[i] = Fill ? 0xFFFFFFFFu : 0u;
  }
  void Add(uint32_t value) {
    found[n++] = value;
    if (!Fill) live = (live << kBits) | (kBits == 1 ? 1u : 3u);
  }
  static int32_t Entry(uint32_t hit) { return __builtin_ctz(hit) / kBits; }
  uint32_t Match(uint32_t value) const {
    const __m128i v = _mm_set1_epi32(static_cast<int>(value));
    const __m128i *f = reinterpret_cast<const __m128i *>(found);
    const __m128i eq0 = _mm_cmpeq_epi32(_mm_load_si128(f), v);
    uint32_t bits;
    if (V == 1) {
      bits = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(eq0)));
    } else {
      const __m128i eq1 = _mm_cmpeq_epi32(_mm_load_si128(f + 1), v);
      bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi32(eq0, eq1)));
      if (V > 2) {
        const __m128i eq2 = _mm_cmpeq_epi32(_mm_load_si128(f + 2), v);
        bits |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi32(eq2, eq2)) & 0xFF) << 16;
      }
    }
    return Fill ? bits : bits & live;
  }
};

// True when the 4 values at p are one value under the mask m.
inline bool Uniform(const uint32_t *p, __m128i m) {
  const __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), m);
  return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_shuffle_epi32(v, 0))) == 0xFFFF;
}

// The bytewise minimum and maximum of 4 values, in the low lane.
inline void Extremes(__m128i v, __m128i *mn, __m128i *mx) {
  const __m128i lo = _mm_min_epu8(v, _mm_srli_si128(v, 8));
  const __m128i hi = _mm_max_epu8(v, _mm_srli_si128(v, 8));
  *mn = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
  *mx = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
}

// True when all 64 values equal the first under the mask. The first four
// are looked at on their own: most blocks that are not flat differ there.
bool OneColour(const uint32_t *pixels, uint32_t mask) {
  const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
  const __m128i first = _mm_and_si128(_mm_set1_epi32(static_cast<int>(pixels[0])), m);
  const __m128i *src = reinterpret_cast<const __m128i *>(pixels);
  __m128i same = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(src), m), first);
  if (_mm_movemask_epi8(same) != 0xFFFF) return false;
  for (int i = 1; i < 16; ++i) {
    same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(src + i), m), first));
  }
  return _mm_movemask_epi8(same) == 0xFFFF;
}

// The masked palette's pixel scan, the previous pixel and its index in
// locals (stores through the byte pointer may alias everything else) and
// the entries searched all at once up to 12 entries.
// Compiled flat: with the search and the step inlined the scan keeps its
// state in registers.
template <int V, bool Fill>
__attribute__((flatten)) int32_t MaskedSearchScan(const uint32_t *pixels, int32_t count,
                                                  int32_t limit, uint32_t mask,
                                                  uint32_t *colours, uint8_t *indices) {
  uint32_t previous = pixels[0];
  uint8_t previousIndex = 0;
  colours[0] = previous;
  indices[0] = 0;
  int32_t n = 1;
  {
    EntrySearch<V, Fill> search;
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
          previousIndex = static_cast<uint8_t>(search.Entry(hit));
        }
      }
      previous = p;
      indices[i] = previousIndex;
      return true;
    };
    // Pixels 1-3 one by one, then groups of four from pixel 4: a group of
    // one value at the level is searched for once.
    int32_t i = 1;
    for (; i < count && i < 4; ++i) {
      if (!step(i)) return 0;
    }
    for (; i + 4 <= count; i += 4) {
      if (Uniform(pixels + i, m)) {
        // One value at the level: its first pixel finds or opens the
        // entry, the other three join it.
        if (!step(i)) return 0;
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
}

int32_t MaskedScan(const uint32_t *pixels, int32_t count, int32_t limit, uint32_t mask,
                   uint32_t *colours, uint8_t *indices) {
  if (limit <= 12) {
    const bool fill = mask != 0xFFFFFFFFu;
    if (limit <= 4) {
      return fill ? MaskedSearchScan<1, true>(pixels, count, limit, mask, colours, indices)
                  : MaskedSearchScan<1, false>(pixels, count, limit, mask, colours, indices);
    }
    if (limit <= 8) {
      return fill ? MaskedSearchScan<2, true>(pixels, count, limit, mask, colours, indices)
                  : MaskedSearchScan<2, false>(pixels, count, limit, mask, colours, indices);
    }
    return fill ? MaskedSearchScan<3, true>(pixels, count, limit, mask, colours, indices)
                : MaskedSearchScan<3, false>(pixels, count, limit, mask, colours, indices);
  }
  uint32_t previous = pixels[0];
  uint8_t previousIndex = 0;
  colours[0] = previous;
  indices[0] = 0;
  int32_t n = 1;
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
template <int V, bool Fill>
__attribute__((flatten)) int32_t RangeSearchScan(const uint32_t *pixels, int32_t count,
                                                 int32_t limit, uint32_t mask, uint32_t *maxima,
                                                 uint32_t *minima, uint8_t *indices) {
  maxima[0] = minima[0] = pixels[0];
  indices[0] = 0;
  int32_t n = 1;
  EntrySearch<V, Fill> search;
  search.Add(pixels[0] & mask);
  uint32_t previous = pixels[0];
  int32_t e = 0;
  const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
  // The range of the entry the last pixel joined is kept in the low lanes
  // of lo and hi, and written back when a pixel goes to another entry and
  // before every return.
  __m128i lo = Lane(pixels[0]), hi = lo;
  auto writeBack = [&] {
    minima[e] = Word(lo);
    maxima[e] = Word(hi);
  };
  // The entry of a pixel whose value at the level differs from the one
  // before it; false when it would pass the limit.
  auto enter = [&](uint32_t p) -> bool {
    const uint32_t hit = search.Match(p & mask);
    if (hit == 0 && n >= limit) return false;
    writeBack();
    if (hit == 0) {
      lo = hi = Lane(p);
      search.Add(p & mask);
      e = n++;
    } else {
      e = search.Entry(hit);
      lo = Lane(minima[e]);
      hi = Lane(maxima[e]);
    }
    return true;
  };
  auto step = [&](int32_t i) -> bool {
    const uint32_t p = pixels[i];
    if (((p ^ previous) & mask) != 0 && !enter(p)) return false;
    const __m128i v = Lane(p);
    lo = _mm_min_epu8(lo, v);
    hi = _mm_max_epu8(hi, v);
    previous = p;
    indices[i] = static_cast<uint8_t>(e);
    return true;
  };
  auto run = [&]() -> bool {
    // Pixels 1-3 one by one, then groups of four from pixel 4: four pixels
    // of one value at the level go to one entry, whose range takes in their
    // bytewise extremes at once.
    int32_t i = 1;
    for (; i < count && i < 4; ++i) {
      if (!step(i)) return false;
    }
    for (; i + 4 <= count; i += 4) {
      if (Uniform(pixels + i, m)) {
        const uint32_t p = pixels[i];
        if (((p ^ previous) & mask) != 0 && !enter(p)) return false;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + i));
        __m128i vlo, vhi;
        Extremes(v, &vlo, &vhi);
        lo = _mm_min_epu8(lo, vlo);
        hi = _mm_max_epu8(hi, vhi);
        std::memset(indices + i, e, 4);
        previous = pixels[i + 3];
        continue;
      }
      if (!step(i) || !step(i + 1) || !step(i + 2) || !step(i + 3)) return false;
    }
    for (; i < count; ++i) {
      if (!step(i)) return false;
    }
    return true;
  };
  const bool fits = run();
  writeBack();
  return fits ? n : 0;
}

int32_t RangeScan(const uint32_t *pixels, int32_t count, int32_t limit, uint32_t mask,
                  uint32_t *maxima, uint32_t *minima, uint8_t *indices) {
  if (limit <= 12) {
    const bool fill = mask != 0xFFFFFFFFu;
    if (limit <= 4) {
      return fill ? RangeSearchScan<1, true>(pixels, count, limit, mask, maxima, minima, indices)
                  : RangeSearchScan<1, false>(pixels, count, limit, mask, maxima, minima, indices);
    }
    if (limit <= 8) {
      return fill ? RangeSearchScan<2, true>(pixels, count, limit, mask, maxima, minima, indices)
                  : RangeSearchScan<2, false>(pixels, count, limit, mask, maxima, minima, indices);
    }
    return fill ? RangeSearchScan<3, true>(pixels, count, limit, mask, maxima, minima, indices)
                : RangeSearchScan<3, false>(pixels, count, limit, mask, maxima, minima, indices);
  }
  maxima[0] = minima[0] = pixels[0];
  indices[0] = 0;
  int32_t n = 1;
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
  // The range palette's own checks, then its scan called directly.
  const int32_t n = limit <= 0 ? 0
                               : RangeScan(block, 64, limit, LevelMask(level), maxima, minima,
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
