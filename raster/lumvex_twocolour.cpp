// Lumvex two-colour blocks: one, two or four regions, a pair of colours for
// each and one selector bit a pixel.
#include <emmintrin.h>

#include <cstring>

#include "raster/lumvex_block.h"

namespace {

// 65536 / n rounded to the nearest integer; 0 for n = 0.
struct Reciprocals {
  uint32_t v[65];
  constexpr Reciprocals() : v() {
    for (uint32_t n = 1; n <= 64; ++n) v[n] = (65536u + n / 2) / n;
  }
};
constexpr Reciprocals kRecip;
static_assert(kRecip.v[3] == 21845 && kRecip.v[64] == 1024);

// Layout number (0, 4, 6, 8) to the layout code, the pair count, each
// quadrant's pair and the region each pair's split runs over.
struct Layout {
  int code;
  int pairs;
  int pairOfQuadrant[4];
  int regionOfPair[4];
};

const Layout &LayoutOf(int32_t layout) {
  static constexpr Layout kWhole = {0, 1, {0, 0, 0, 0}, {8, 8, 8, 8}};
  static constexpr Layout kLeftRight = {1, 2, {0, 0, 1, 1}, {4, 5, 5, 5}};
  static constexpr Layout kTopBottom = {2, 2, {0, 1, 0, 1}, {6, 7, 7, 7}};
  static constexpr Layout kQuadrants = {3, 4, {0, 1, 2, 3}, {0, 1, 2, 3}};
  switch (layout) {
    case 0: return kQuadrants;
    case 4: return kLeftRight;
    case 6: return kTopBottom;
    default: return kWhole;
  }
}

// The diagonals' selector byte from the two bytes of a quadrant's selector
// mask: selector kDiagonal[i] is bit 7 - i.
struct DiagonalBits {
  uint8_t low[256];
  uint8_t high[256];
  constexpr DiagonalBits() : low(), high() {
    constexpr int kDiag[8] = {0, 3, 5, 6, 9, 10, 12, 15};
    for (int b = 0; b < 256; ++b) {
      int lo = 0, hi = 0;
      for (int i = 0; i < 8; ++i) {
        if (kDiag[i] < 8) lo |= ((b >> kDiag[i]) & 1) << (7 - i);
        else hi |= ((b >> (kDiag[i] - 8)) & 1) << (7 - i);
      }
      low[b] = static_cast<uint8_t>(lo);
      high[b] = static_cast<uint8_t>(hi);
    }
  }
};
constexpr DiagonalBits kDiagonalBits;

// Every byte with its bits in reverse order: selector i of a row of 8 is
// bit 7 - i of its byte.
struct Reversed {
  uint8_t v[256];
  constexpr Reversed() : v() {
    for (int b = 0; b < 256; ++b) {
      int r = 0;
      for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
      v[b] = static_cast<uint8_t>(r);
    }
  }
};
constexpr Reversed kReversed;

// Quadrant-local pixel numbers of the two diagonals of a 4 x 4 quadrant.
constexpr int kDiagonal[8] = {0, 3, 5, 6, 9, 10, 12, 15};

// The split's line between the pixels low and high: the component
// differences d (0 for the components that are not present) and the
// threshold t that a pixel's dot product with d must reach.
inline int32_t SplitLine(uint32_t low, uint32_t high, int32_t d[4]) {
  const LumvexCoderState &st = g_lumvexState;
  d[0] = static_cast<int32_t>(LumvexByte(high, 0)) - static_cast<int32_t>(LumvexByte(low, 0));
  d[1] = d[2] = d[3] = 0;
  if (st.mask12 != 0) {
    for (int c = 1; c <= 2; ++c) {
      d[c] = static_cast<int32_t>(LumvexByte(high, c)) - static_cast<int32_t>(LumvexByte(low, c));
    }
  }
  if (st.mask3 != 0) {
    d[3] = static_cast<int32_t>(LumvexByte(high, 3)) - static_cast<int32_t>(LumvexByte(low, 3));
  }
  int32_t t = 1;
  for (int c = 0; c < 4; ++c) {
    t += static_cast<int32_t>(LumvexByte(low, c) + LumvexByte(high, c)) * d[c];
  }
  return t >> 1;  // arithmetic: t may be negative
}

// SplitLine in 16-bit lanes: the differences d in lanes 0-3 and again in
// 4-7; the threshold from one multiply-add (sums of two bytes times
// differences of bytes: exact).
inline int32_t SplitLineVector(uint32_t low, uint32_t high, __m128i *dv) {
  const LumvexCoderState &st = g_lumvexState;
  const uint32_t present = 0xFFu | (st.mask12 != 0 ? 0x00FFFF00u : 0u) |
                           (st.mask3 != 0 ? 0xFF000000u : 0u);
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep = _mm_cvtsi32_si128(static_cast<int>(present));
  const __m128i lo = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(low)), zero);
  const __m128i hi = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(high)), zero);
  const __m128i d = _mm_and_si128(_mm_sub_epi16(hi, lo), _mm_unpacklo_epi8(keep, keep));
  const __m128i dot = _mm_madd_epi16(_mm_add_epi16(lo, hi), d);
  *dv = _mm_unpacklo_epi64(d, d);
  const int32_t t = 1 + _mm_cvtsi128_si32(dot) + _mm_cvtsi128_si32(_mm_srli_si128(dot, 4));
  return t >> 1;  // arithmetic: t may be negative
}

// Bits set in every byte value.
struct BitCounts {
  uint8_t v[256];
  constexpr BitCounts() : v() {
    for (int b = 0; b < 256; ++b) v[b] = static_cast<uint8_t>((b & 1) + (b >> 1 & 1) + (b >> 2 & 1) +
                                                              (b >> 3 & 1) + (b >> 4 & 1) +
                                                              (b >> 5 & 1) + (b >> 6 & 1) + (b >> 7));
  }
};
constexpr BitCounts kBitCounts;

// Every byte value as 8 selector bytes: byte i is bit i (0 or 1).
struct SelectorBytes {
  uint64_t v[256];
  constexpr SelectorBytes() : v() {
    for (int b = 0; b < 256; ++b) {
      uint64_t x = 0;
      for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(b >> i & 1) << (8 * i);
      v[b] = x;
    }
  }
};
constexpr SelectorBytes kSelectorBytes;

// Selector bytes of 16 pixels from their bits.
inline void SpreadSelectors(uint32_t bits, uint8_t selectors[16]) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&kSelectorBytes.v[bits & 0xFF]));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&kSelectorBytes.v[bits >> 8]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(selectors), _mm_unpacklo_epi64(lo, hi));
}

// 65536 / n as kRecip, but 65535 for n = 1: a 16-bit factor. For a single
// pixel's byte s, (s x 65535 + 32768) >> 16 is s, as (s x 65536 + 32768)
// >> 16 is.
struct Reciprocals16 {
  uint16_t v[65];
  constexpr Reciprocals16() : v() {
    for (int n = 0; n <= 64; ++n) v[n] = static_cast<uint16_t>(kRecip.v[n] > 65535 ? 65535 : kRecip.v[n]);
  }
};
constexpr Reciprocals16 kRecip16;

// The split of a pair's pixels, quadrant by quadrant. A pixel's bytes are
// taken apart as the even bytes (components 0 and 2) and the odd bytes
// (components 1 and 3) in 16-bit lanes, so that one multiply-add of each
// against the line's differences gives the pixel's dot product in its own
// 32-bit lane; the sums of both sides stay in those lanes.
struct PairSplit {
  __m128i dEven, dOdd, below;
  __m128i highEven, highOdd, allEven, allOdd;
  uint32_t pixels, high;

  void Start(uint32_t low, uint32_t highPixel) {
    __m128i dv;
    const int32_t t = SplitLineVector(low, highPixel, &dv);
    // dv: d0 d1 d2 d3 in lanes 0-3 and 4-7.
    dEven = _mm_unpacklo_epi64(_mm_shufflelo_epi16(dv, _MM_SHUFFLE(2, 0, 2, 0)),
                               _mm_shufflelo_epi16(dv, _MM_SHUFFLE(2, 0, 2, 0)));
    dOdd = _mm_unpacklo_epi64(_mm_shufflelo_epi16(dv, _MM_SHUFFLE(3, 1, 3, 1)),
                              _mm_shufflelo_epi16(dv, _MM_SHUFFLE(3, 1, 3, 1)));
    // sx >= t is sx > t - 1; |t| stays far below the 32-bit limits.
    below = _mm_set1_epi32(t - 1);
    highEven = highOdd = allEven = allOdd = _mm_setzero_si128();
    pixels = high = 0;
  }

  // Splits 16 pixels; returns their selector bits (bit i: pixel i is on
  // the high side).
  uint32_t Add(const uint32_t px[16]) {
    const __m128i evenBytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i *src = reinterpret_cast<const __m128i *>(px);
    __m128i he = highEven, ho = highOdd, ae = allEven, ao = allOdd;
    uint32_t bits = 0;
    for (int g = 0; g < 4; ++g) {
      const __m128i v = _mm_loadu_si128(src + g);
      const __m128i even = _mm_and_si128(v, evenBytes);
      const __m128i odd = _mm_srli_epi16(v, 8);
      const __m128i sx = _mm_add_epi32(_mm_madd_epi16(even, dEven), _mm_madd_epi16(odd, dOdd));
      const __m128i one = _mm_cmpgt_epi32(sx, below);
      bits |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(one))) << (4 * g);
      ae = _mm_add_epi16(ae, even);
      ao = _mm_add_epi16(ao, odd);
      he = _mm_add_epi16(he, _mm_and_si128(even, one));
      ho = _mm_add_epi16(ho, _mm_and_si128(odd, one));
    }
    highEven = he, highOdd = ho, allEven = ae, allOdd = ao;
    pixels += 16;
    high += kBitCounts.v[bits & 0xFF] + kBitCounts.v[bits >> 8];
    return bits;
  }

  // The component sums of the high side and of all pixels, in 16-bit
  // lanes 0-3.
  void Sums(__m128i *highSum, __m128i *allSum) const {
    // Lanes 0, 2, 4, 6 and 1, 3, 5, 7 to lanes 0 and 1: the component sums.
    auto fold = [](__m128i x) {
      x = _mm_add_epi16(x, _mm_srli_si128(x, 8));
      return _mm_add_epi16(x, _mm_srli_si128(x, 4));
    };
    *highSum = _mm_unpacklo_epi16(fold(highEven), fold(highOdd));
    *allSum = _mm_unpacklo_epi16(fold(allEven), fold(allOdd));
  }

  // The pair's low and high colours, rounded means of their sides.
  void Means(uint32_t out[2]) const {
    __m128i highSum, allSum;
    Sums(&highSum, &allSum);
    const __m128i sums = _mm_unpacklo_epi64(_mm_sub_epi16(allSum, highSum), highSum);
    const __m128i recip = _mm_unpacklo_epi64(_mm_set1_epi16(static_cast<short>(kRecip16.v[pixels - high])),
                                             _mm_set1_epi16(static_cast<short>(kRecip16.v[high])));
    // (s x r + 32768) >> 16 from the 16-bit halves of the product.
    const __m128i mean = _mm_add_epi16(_mm_mulhi_epu16(sums, recip),
                                       _mm_srli_epi16(_mm_mullo_epi16(sums, recip), 15));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(mean, mean));
  }
};

}  // namespace

void LumvexSplitTwo(const uint32_t pixels[16], uint8_t selectors[16],
                    int32_t count, int32_t /*rangeComponent*/,
                    const uint32_t *low, const uint32_t *high,
                    uint32_t sums[2][4], uint32_t counts[2]) {
  if (count == 16) {
    PairSplit split;
    split.Start(*low, *high);
    SpreadSelectors(split.Add(pixels), selectors);
    __m128i sumHigh, sumAll;
    split.Sums(&sumHigh, &sumAll);
    alignas(16) uint16_t s1[8], sa[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(s1), sumHigh);
    _mm_store_si128(reinterpret_cast<__m128i *>(sa), sumAll);
    for (int c = 0; c < 4; ++c) {
      sums[1][c] += s1[c];
      sums[0][c] += static_cast<uint32_t>(sa[c]) - s1[c];
    }
    counts[0] += 16 - split.high;
    counts[1] += split.high;
    return;
  }
  int32_t d[4];
  const int32_t t = SplitLine(*low, *high, d);
  // Local sums: the outputs may alias the pixels as far as the compiler
  // knows.
  uint32_t s0[4] = {0, 0, 0, 0}, s1[4] = {0, 0, 0, 0};
  uint32_t n1 = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t x = pixels[i];
    const int32_t b0 = static_cast<int32_t>(x & 0xFF);
    const int32_t b1 = static_cast<int32_t>((x >> 8) & 0xFF);
    const int32_t b2 = static_cast<int32_t>((x >> 16) & 0xFF);
    const int32_t b3 = static_cast<int32_t>(x >> 24);
    const int32_t sx = b0 * d[0] + b1 * d[1] + b2 * d[2] + b3 * d[3];
    const bool one = sx >= t;
    selectors[i] = one ? 1 : 0;
    uint32_t *acc = one ? s1 : s0;
    acc[0] += static_cast<uint32_t>(b0);
    acc[1] += static_cast<uint32_t>(b1);
    acc[2] += static_cast<uint32_t>(b2);
    acc[3] += static_cast<uint32_t>(b3);
    n1 += one ? 1 : 0;
  }
  for (int c = 0; c < 4; ++c) {
    sums[0][c] += s0[c];
    sums[1][c] += s1[c];
  }
  counts[0] += static_cast<uint32_t>(count) - n1;
  counts[1] += n1;
}

void LumvexPrepTwoColour(const uint32_t block[64], int32_t layout,
                         const int32_t rangeComponents[9],
                         const uint8_t minPixels[9][4],
                         const uint8_t maxPixels[9][4], uint8_t selectors[64],
                         uint32_t pairs[8]) {
  const Layout &lay = LayoutOf(layout);
  // Each pair's split line, around its region's extremes of the range
  // component; its sums in 16-bit lanes (a pair's side holds at most 64
  // bytes of a component).
  PairSplit split[4];
  for (int p = 0; p < lay.pairs; ++p) {
    const int r = lay.regionOfPair[p];
    const int a = rangeComponents[r];
    split[p].Start(block[minPixels[r][a]], block[maxPixels[r][a]]);
  }
  for (int q = 0; q < 4; ++q) {
    PairSplit &sp = split[lay.pairOfQuadrant[q]];
    const uint32_t bits = sp.Add(block + 16 * q);
    SpreadSelectors(bits, selectors + 16 * q);
  }
  // Each pair: the means of its low and high sides, rounded by the
  // reciprocal of the side's pixel count.
  for (int p = 0; p < 4; ++p) {
    if (p >= lay.pairs) {
      pairs[2 * p] = pairs[2 * p + 1] = 0;
      continue;
    }
    split[p].Means(pairs + 2 * p);
  }
}

int32_t LumvexCodeMode128(int32_t layout, double /*budget*/,
                          uint8_t selectors[64], uint8_t *out, bool *runOpen,
                          uint32_t pairs[8], bool fourBit, bool nearCheck) {
  *runOpen = false;
  const Layout &lay = LayoutOf(layout);
  const int32_t c = LumvexComponents();
  const uint32_t present = LumvexPresentMask();
  const bool selectorLed =
      (layout == 0 && !nearCheck) || (layout == 4 && !nearCheck && !fourBit);

  uint8_t *p = out;
  if (selectorLed) {
    p += 8;  // the selectors stand first; the colours follow them
  } else {
    *p++ = static_cast<uint8_t>(((fourBit ? 2 : 0) + (nearCheck ? 1 : 0)) * 32 +
                                lay.code * 8);
  }

  bool thin[4] = {false, false, false, false};
  const uint8_t *levels = nullptr;
  for (int pr = 0; pr < lay.pairs; ++pr) {
    uint32_t &a = pairs[2 * pr];
    uint32_t &b = pairs[2 * pr + 1];
    if (selectorLed) {
      // The first selector of each area carries the form and the layout.
      int first, length, fixed;
      if (layout == 0) {
        first = 16 * pr;
        length = 16;
        fixed = (pr == 3 && fourBit) ? 0 : 1;
      } else {
        first = 32 * pr;
        length = 32;
        fixed = pr == 0 ? 1 : 0;
      }
      if (selectors[first] != fixed) {
        for (int i = first; i < first + length; ++i) selectors[i] ^= 1;
        const uint32_t t = a;
        a = b;
        b = t;
      }
    }
    if (fourBit) {
      if (levels == nullptr) levels = LumvexQuantTable();
      uint32_t qa = 0, qb = 0;
      for (int k = 0; k < 4; ++k) {
        qa |= static_cast<uint32_t>(levels[LumvexByte(a, k)] << 4) << (8 * k);
        qb |= static_cast<uint32_t>(levels[LumvexByte(b, k)] << 4) << (8 * k);
      }
      a = qa;
      b = qb;
      // High nibbles of A's components, then of B's, two to a byte.
      uint8_t nib[8];
      int n = 0;
      for (int k = 0; k < c; ++k) nib[n++] = static_cast<uint8_t>(LumvexByte(a, k) >> 4);
      for (int k = 0; k < c; ++k) nib[n++] = static_cast<uint8_t>(LumvexByte(b, k) >> 4);
      for (int i = 0; i < n; i += 2) *p++ = static_cast<uint8_t>(nib[i] << 4 | nib[i + 1]);
    } else if (c >= 3 && (!selectorLed || pr + 1 < lay.pairs)) {
      // Whole values: the byte written past B's components is written
      // again by what follows (more colours or the selectors).
      std::memcpy(p, &a, 4);
      std::memcpy(p + c, &b, 4);
      p += 2 * c;
    } else {
      for (int k = 0; k < c; ++k) *p++ = static_cast<uint8_t>(LumvexByte(a, k));
      for (int k = 0; k < c; ++k) *p++ = static_cast<uint8_t>(LumvexByte(b, k));
    }
    if (nearCheck) {
      // A thin pair: no present component of A and B more than 16 apart.
      const __m128i va = _mm_cvtsi32_si128(static_cast<int>(a));
      const __m128i vb = _mm_cvtsi32_si128(static_cast<int>(b));
      const __m128i apart = _mm_subs_epu8(_mm_max_epu8(va, vb), _mm_min_epu8(va, vb));
      const uint32_t over =
          static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_subs_epu8(apart, _mm_set1_epi8(16))));
      if ((over & present) == 0) {
        for (int q = 0; q < 4; ++q) {
          if (lay.pairOfQuadrant[q] == pr) thin[q] = true;
        }
      }
    }
  }

  uint8_t *sel = selectorLed ? out : p;
  // Selectors of 0 and 1 (all that the split and the flips make) are packed
  // from a byte mask; any other bytes (a forced block reads the state as it
  // is) take the loops below, which OR the whole byte in.
  const __m128i *sv = reinterpret_cast<const __m128i *>(selectors);
  const __m128i top = _mm_max_epu8(_mm_max_epu8(_mm_loadu_si128(sv), _mm_loadu_si128(sv + 1)),
                             _mm_max_epu8(_mm_loadu_si128(sv + 2), _mm_loadu_si128(sv + 3)));
  const bool binary =
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, _mm_set1_epi8(1)), _mm_set1_epi8(1))) ==
      0xFFFF;
  for (int q = 0; q < 4; ++q) {
    const uint8_t *s = selectors + 16 * q;
    if (binary) {
      // Bit 0 of every byte to its top bit, then bit i of m is selector i.
      const uint32_t m = static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_slli_epi16(_mm_loadu_si128(sv + q), 7)));
      if (thin[q]) {
        *sel++ = static_cast<uint8_t>(kDiagonalBits.low[m & 0xFF] | kDiagonalBits.high[m >> 8]);
      } else {
        *sel++ = kReversed.v[m & 0xFF];
        *sel++ = kReversed.v[m >> 8];
      }
      continue;
    }
    if (thin[q]) {
      uint8_t v = 0;
      for (int i = 0; i < 8; ++i) v = static_cast<uint8_t>(v << 1 | s[kDiagonal[i]]);
      *sel++ = v;
    } else {
      uint8_t v0 = 0, v1 = 0;
      for (int i = 0; i < 8; ++i) v0 = static_cast<uint8_t>(v0 << 1 | s[i]);
      for (int i = 8; i < 16; ++i) v1 = static_cast<uint8_t>(v1 << 1 | s[i]);
      *sel++ = v0;
      *sel++ = v1;
    }
  }
  if (!selectorLed) p = sel;
  return static_cast<int32_t>(p - out);
}
