// The block coder's routines as they were before their faster forms: the
// references of the differential tests and benchmarks. Same arguments,
// same results, same writes (including those of a palette that overflows).
#include "support/lumvex_plain.h"

#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace lumvextest {

namespace {

// Clears the low bits of each component and drops absent components. The multiplication copies the
// byte into all four places: level 4 gives 0xF0F0F0F0 before the present mask is applied.
uint32_t LevelMask(int32_t level) {
  const uint32_t b = (0xFFu << level) & 0xFFu;
  return (b * 0x01010101u) & LumvexPresentMask();
}

// Half of the span that LevelMask clears, in each present component: 8 for level 4. Level 0 clears
// nothing and needs no offset.
uint32_t LevelHalf(int32_t level) {
  if (level <= 0) return 0;
  return ((1u << (level - 1)) * 0x01010101u) & LumvexPresentMask();
}

// Extends a bytewise minimum and maximum by one colour. The four bytes are handled independently,
// so the results need not be colours that occur.
inline void Widen(uint32_t &mn, uint32_t &mx, uint32_t v) {
  const __m128i x = _mm_cvtsi32_si128(static_cast<int>(v));
  mn = static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_min_epu8(_mm_cvtsi32_si128(static_cast<int>(mn)), x)));
  mx = static_cast<uint32_t>(
      _mm_cvtsi128_si32(_mm_max_epu8(_mm_cvtsi32_si128(static_cast<int>(mx)), x)));
}

// Pixel number of the lowest set bit among bits 0, 4, 8 and so on: bit 20 gives pixel 5. The
// caller shifts by the component first. At least one such bit must be set, as counting trailing
// zeros of 0 is undefined.
inline int FirstPixel(uint64_t bits) {
  constexpr uint32_t kByte0 = 0x11111111u;
  const uint32_t low = static_cast<uint32_t>(bits) & kByte0;
  if (low != 0) return __builtin_ctz(low) / 4;
  return 8 + __builtin_ctz(static_cast<uint32_t>(bits >> 32) & kByte0) / 4;
}

}  // namespace

// Regions 0 to 3 are the quadrants, 4 and 5 the left and right halves, 6 and 7 the top and bottom
// halves, and 8 the whole block. The extremes are stored as pixel numbers, separately for each
// component, and ranges gets the widest component's span.
void PlainRegionStats(const uint32_t block[64], uint8_t minPixels[9][4],
                       uint8_t maxPixels[9][4], int32_t ranges[9],
                       int32_t rangeComponents[9]) {
  // Each quadrant: the bytewise minimum and maximum of its 16 values, then
  // for each byte the first pixel that holds it (a strictly smaller or
  // larger value replaces the current extreme, so the first occurrence
  // wins).
  for (int q = 0; q < 4; ++q) {
    const __m128i *src = reinterpret_cast<const __m128i *>(block + 16 * q);
    const __m128i v0 = _mm_loadu_si128(src), v1 = _mm_loadu_si128(src + 1);
    const __m128i v2 = _mm_loadu_si128(src + 2), v3 = _mm_loadu_si128(src + 3);
    __m128i mn = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
    __m128i mx = _mm_max_epu8(_mm_max_epu8(v0, v1), _mm_max_epu8(v2, v3));
    // Folds the four lanes into the lowest one, which is then broadcast so that one comparison
    // tests four pixels.
    mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 8));
    mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 4));
    mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 8));
    mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 4));
    const __m128i bmn = _mm_shuffle_epi32(mn, 0), bmx = _mm_shuffle_epi32(mx, 0);
    // Bit 4 * pixel + byte of each 64-bit mask: that byte equals the extreme.
    const uint64_t eqMin =
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, bmn))) |
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v1, bmn))) << 16 |
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v2, bmn))) << 32 |
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v3, bmn))) << 48;
    const uint64_t eqMax =
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, bmx))) |
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v1, bmx))) << 16 |
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v2, bmx))) << 32 |
        static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v3, bmx))) << 48;
    for (int k = 0; k < 4; ++k) {
      // The extreme occurs, so each mask has a bit for byte k.
      minPixels[q][k] = static_cast<uint8_t>(16 * q + FirstPixel(eqMin >> k));
      maxPixels[q][k] = static_cast<uint8_t>(16 * q + FirstPixel(eqMax >> k));
    }
  }
  // Combined regions; the first region's extreme stays unless the second's
  // is strictly beyond it, so every extreme is the first in block order.
  static constexpr int kCombine[5][3] = {
      {4, 0, 1}, {5, 2, 3}, {8, 4, 5}, {6, 0, 2}, {7, 1, 3}};
  // The order counts: region 8 is built from regions 4 and 5, which must be finished before it.
  for (const auto &cmb : kCombine) {
    const int r = cmb[0], a = cmb[1], b = cmb[2];
    for (int k = 0; k < 4; ++k) {
      minPixels[r][k] = minPixels[a][k];
      // Works on pixel numbers, so the values are looked up in the block again. On a tie, region
      // a's pixel stays.
      if (LumvexByte(block[minPixels[b][k]], k) <
          LumvexByte(block[minPixels[a][k]], k)) {
        minPixels[r][k] = minPixels[b][k];
      }
      maxPixels[r][k] = maxPixels[a][k];
      if (LumvexByte(block[maxPixels[b][k]], k) >
          LumvexByte(block[maxPixels[a][k]], k)) {
        maxPixels[r][k] = maxPixels[b][k];
      }
    }
  }
  const LumvexCoderState &st = g_lumvexState;
  for (int r = 0; r < 9; ++r) {
    auto range = [&](int k) {
      return static_cast<int32_t>(LumvexByte(block[maxPixels[r][k]], k)) -
             static_cast<int32_t>(LumvexByte(block[minPixels[r][k]], k));
    };
    // Components are tried in rising order and replace the best only when strictly wider, so a tie
    // goes to the lowest one. Absent components are skipped.
    int32_t best = range(0);
    int32_t comp = 0;
    if (st.mask12 != 0) {
      for (int k = 1; k <= 2; ++k) {
        if (range(k) > best) {
          best = range(k);
          comp = k;
        }
      }
    }
    if (st.mask3 != 0 && range(3) > best) {
      best = range(3);
      comp = 3;
    }
    ranges[r] = best;
    rangeComponents[r] = comp;
  }
}

// Builds a palette of colours that differ in their upper bits, in order of first appearance.
// Returns the entry count, or 0 when there is nothing to do or more than limit entries are needed.
// In the latter case the outputs are already partly written.
int32_t PlainMaskedPalette(const uint32_t *pixels, int32_t count,
                            int32_t limit, int32_t level, uint32_t *colours,
                            uint8_t *indices) {
  if (count <= 0 || limit <= 0) return 0;
  const uint32_t mask = LevelMask(level);
  colours[0] = pixels[0];
  indices[0] = 0;
  int32_t n = 1;
  for (int32_t i = 1; i < count; ++i) {
    const uint32_t p = pixels[i];
    // A pixel equal to the one before it at the level joins its entry
    // (no earlier entry can match either).
    if (((p ^ pixels[i - 1]) & mask) == 0) {
      indices[i] = indices[i - 1];
      continue;
    }
    int32_t e = 0;
    while (e < n && ((colours[e] ^ p) & mask) != 0) ++e;
    if (e == n) {
      if (n >= limit) return 0;
      // Stored unmasked, since the comparisons above mask both sides anyway. The rounding follows
      // once the palette is complete.
      colours[n++] = p;
    }
    indices[i] = static_cast<uint8_t>(e);
  }
  const uint32_t half = LevelHalf(level);
  // Moves each entry to the middle of its span: at level 4, 0x53 becomes 0x58. At level 0 the
  // present components stay exact and absent ones become 0.
  for (int32_t e = 0; e < n; ++e) colours[e] = (colours[e] & mask) | half;
  return n;
}

// Groups pixels as PlainMaskedPalette does, but keeps each entry's bytewise minimum and maximum
// instead of a rounded colour. The same 0 result marks an overflow, again with partly written
// outputs.
int32_t PlainRangePalette(const uint32_t *pixels, int32_t count,
                           int32_t limit, int32_t level, uint32_t *maxima,
                           uint32_t *minima, uint8_t *indices) {
  if (count <= 0 || limit <= 0) return 0;
  const uint32_t mask = LevelMask(level);
  maxima[0] = minima[0] = pixels[0];
  indices[0] = 0;
  int32_t n = 1;
  for (int32_t i = 1; i < count; ++i) {
    const uint32_t p = pixels[i];
    int32_t e;
    if (((p ^ pixels[i - 1]) & mask) == 0) {
      e = indices[i - 1];
    } else {
      // Comparing with the minimum is enough: an entry's members share their masked bits, and so
      // does their bytewise minimum, however often it has been widened.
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

// Splits pixels by projecting them onto the line from low to high and comparing with the midpoint.
// Sums and counts are added to what the caller passes, so they must start at 0 or hold a total to
// be continued.
void PlainSplitTwo(const uint32_t pixels[16], uint8_t selectors[16],
                    int32_t count, int32_t /*rangeComponent*/,
                    const uint32_t *low, const uint32_t *high,
                    uint32_t sums[2][4], uint32_t counts[2]) {
  const LumvexCoderState &st = g_lumvexState;
  // Absent components keep the difference 0 and have no influence on the selectors, though their
  // bytes are still summed.
  int32_t d[4] = {0, 0, 0, 0};
  d[0] = static_cast<int32_t>(LumvexByte(*high, 0)) -
         static_cast<int32_t>(LumvexByte(*low, 0));
  if (st.mask12 != 0) {
    for (int c = 1; c <= 2; ++c) {
      d[c] = static_cast<int32_t>(LumvexByte(*high, c)) -
             static_cast<int32_t>(LumvexByte(*low, c));
    }
  }
  if (st.mask3 != 0) {
    d[3] = static_cast<int32_t>(LumvexByte(*high, 3)) -
           static_cast<int32_t>(LumvexByte(*low, 3));
  }
  // Starting at 1 and halving below gives the rounded midpoint. With one component, low 10 and
  // high 20 give (1 + 30 * 10) >> 1 = 150, so 15 selects high and 14 selects low.
  int32_t t = 1;
  for (int c = 0; c < 4; ++c) {
    t += static_cast<int32_t>(LumvexByte(*low, c) + LumvexByte(*high, c)) * d[c];
  }
  t >>= 1;  // arithmetic: t may be negative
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
    // A tie goes to high. If low equals high, both sides are 0 and all pixels get selector 1.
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

}  // namespace lumvextest

namespace lumvextest {

void PlainQuadMeans(const uint32_t block[64], uint32_t colours[4]) {
  // Quadrants are numbered down the left half first, so this order yields top left, top right,
  // bottom left, bottom right, as the decoder's summary form expects.
  static constexpr int kOrder[4] = {0, 2, 1, 3};
  for (int q = 0; q < 4; ++q) {
    const uint32_t *p = block + 16 * kOrder[q];
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // The 8 is half of 16 and makes the shift round to nearest: a sum of 40, or 2.5 a pixel,
      // gives 48 >> 4 = 3.
      uint32_t sum = 8;
      for (int i = 0; i < 16; ++i) sum += LumvexByte(p[i], k);
      v |= (sum >> 4) << (8 * k);
    }
    colours[q] = v;
  }
}

// Averages each 2 x 2 cell, with cells numbered row by row. Adding 2 before the shift by 2 rounds
// to nearest.
void PlainCellMeans(const uint32_t block[64], uint32_t cells[16]) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int r = 2 * i;
      const int col = 2 * j;
      // A cell's left column is 0 or 2 within its half, so base + 1 stays in the same half. base +
      // 4 is the pixel one row down.
      const int base = 32 * (col / 4) + 4 * r + (col % 4);
      const uint32_t a = block[base], b = block[base + 1];
      const uint32_t d = block[base + 4], e = block[base + 5];
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const uint32_t sum = LumvexByte(a, k) + LumvexByte(b, k) + LumvexByte(d, k) +
                             LumvexByte(e, k) + 2;
        v |= (sum >> 2) << (8 * k);
      }
      cells[4 * i + j] = v;
    }
  }
}

void PlainRemapIndices(uint8_t indices[64], int32_t n, const uint8_t map[8]) {
  for (int i = 0; i < 64; ++i) {
    // An index outside the palette counts as 0, so only the first n entries of map are read.
    const uint8_t v = indices[i] < n ? indices[i] : 0;
    indices[i] = map[v];
  }
}

// Loads up to 8 x 8 pixels into block order and pads what the image lacks. Both avail and h must
// be at least 1, since the padding repeats the last loaded column and row.
void PlainFillBlock(uint32_t *block, const uint8_t *row0, uint32_t rowBytes, uint32_t pix,
                    int32_t avail, int32_t h) {
  // Copies four bytes whatever pix is, and memcpy permits any alignment.
  auto load = [](const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  const int32_t leftCols = avail < 4 ? avail : 4;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t *p = row0 + r * rowBytes;
    uint32_t *dst = block + 4 * r;
    int32_t c = 0;
    for (; c < leftCols; ++c) dst[c] = load(p + c * pix);
    for (; c < 4; ++c) dst[c] = dst[leftCols - 1];
  }
  // Missing rows repeat row h - 1, after its columns have been padded.
  for (int32_t r = h; r < 8; ++r) std::memcpy(block + 4 * r, block + 4 * (h - 1), 16);
  // With at most 4 columns the right half is a copy of the whole left half, not a repeat of the
  // last column: two columns a, b give a b b b a b b b.
  if (avail <= 4) {
    std::memcpy(block + 32, block, 32 * 4);
    return;
  }
  // The right half repeats the same steps for the columns from 4 on, limited to 4.
  const int32_t rightCols = avail - 4 < 4 ? avail - 4 : 4;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t *p = row0 + r * rowBytes + 4 * pix;
    uint32_t *dst = block + 32 + 4 * r;
    int32_t c = 0;
    for (; c < rightCols; ++c) dst[c] = load(p + c * pix);
    for (; c < 4; ++c) dst[c] = dst[rightCols - 1];
  }
  for (int32_t r = h; r < 8; ++r) std::memcpy(block + 32 + 4 * r, block + 32 + 4 * (h - 1), 16);
}

}  // namespace lumvextest

// The two-colour block's preparation and writer as they were before the
// pair sums stayed in vectors and the selectors were packed from masks.
namespace lumvextest {

namespace {

// 65536 / n rounded to the nearest integer; 0 for n = 0.
struct Reciprocals {
  // Entry 0 stays 0, so the mean of an empty group comes out as 0 without a division.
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
  // Pair numbers in pairOfQuadrant stay below pairs, so the later entries of regionOfPair are only
  // filler.
  int code;
  int pairs;
  int pairOfQuadrant[4];
  int regionOfPair[4];
};

// The layout numbers are those of the block coder, while code is the two-bit number written to the
// stream. Any value other than 0, 4 and 6 means a single pair for the whole block.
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

// Translates the class set by PlainSetupBlock back into a component count: class 0 is 3, class 1
// is 4 and class 2 is 1.
int32_t TwoColourComponents() {
  switch (g_lumvexState.componentClass) {
    case 1: return 4;
    case 2: return 1;
    default: return 3;
  }
}

// Quadrant-local pixel numbers of the two diagonals of a 4 x 4 quadrant.
constexpr int kDiagonal[8] = {0, 3, 5, 6, 9, 10, 12, 15};

}  // namespace

// Assigns each pixel to one of its pair's two colours and computes those colours as rounded means.
// The arrays of PlainRegionStats for the same block must be passed in.
void PlainPrepTwoColour(const uint32_t block[64], int32_t layout,
                         const int32_t rangeComponents[9],
                         const uint8_t minPixels[9][4],
                         const uint8_t maxPixels[9][4], uint8_t selectors[64],
                         uint32_t pairs[8]) {
  const Layout &lay = LayoutOf(layout);
  std::memset(selectors, 0, 64);
  uint32_t sums[4][2][4] = {};
  uint32_t counts[4][2] = {};
  for (int q = 0; q < 4; ++q) {
    // Each quadrant is split on its own, but with the extremes of its pair's whole region.
    // Quadrants of one pair thus use the same dividing line and their sums can be added.
    const int r = lay.regionOfPair[lay.pairOfQuadrant[q]];
    const int a = rangeComponents[r];
    // Whole pixels, chosen by where the widest component has its minimum and maximum. The split
    // line runs between these two colours.
    const uint32_t *lo = &block[minPixels[r][a]];
    const uint32_t *hi = &block[maxPixels[r][a]];
    PlainSplitTwo(block + 16 * q, selectors + 16 * q, 16, a, lo, hi, sums[q],
                   counts[q]);
  }
  for (int p = 0; p < 4; ++p) {
    for (int sel = 0; sel < 2; ++sel) {
      uint32_t k = 0;
      uint32_t s[4] = {0, 0, 0, 0};
      for (int q = 0; q < 4; ++q) {
        if (lay.pairOfQuadrant[q] != p) continue;
        k += counts[q][sel];
        for (int c = 0; c < 4; ++c) s[c] += sums[q][sel][c];
      }
      uint32_t v = 0;
      // Entries of pairs the layout does not use are set to 0.
      if (p < lay.pairs) {
        for (int c = 0; c < 4; ++c) {
          // Rounded division by multiplication: a sum of 30 over 16 pixels gives (30 * 4096 +
          // 32768) >> 16 = 2. The largest sum, 64 * 255, still fits 32 bits.
          v |= ((s[c] * kRecip.v[k] + 32768u) >> 16) << (8 * c);
        }
      }
      pairs[2 * p + sel] = v;
    }
  }
}

// Writes a two-colour block and returns its length. It also changes its inputs: selectors may be
// inverted, colours exchanged, and in 4-bit form the pairs are replaced by their levels times 16.
int32_t PlainCodeMode128(int32_t layout, double /*budget*/,
                          uint8_t selectors[64], uint8_t *out, bool *runOpen,
                          uint32_t pairs[8], bool fourBit, bool nearCheck) {
  *runOpen = false;
  const Layout &lay = LayoutOf(layout);
  const int32_t c = TwoColourComponents();
  const uint32_t present = LumvexPresentMask();
  // These forms save the code byte by hiding form and layout in fixed selectors. The near check
  // needs the code byte, so it rules them out.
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
  for (int pr = 0; pr < lay.pairs; ++pr) {
    uint32_t &a = pairs[2 * pr];
    uint32_t &b = pairs[2 * pr + 1];
    if (selectorLed) {
      // The first selector of each area carries the form and the layout.
      int first, length, fixed;
      if (layout == 0) {
        first = 16 * pr;
        length = 16;
        // The decoder reads selector 48 as the form: 0 for 4-bit, 1 for full colours. The first
        // selectors of the other quadrants are 1.
        fixed = (pr == 3 && fourBit) ? 0 : 1;
      } else {
        first = 32 * pr;
        length = 32;
        // For halves, selector 0 is 1 and selector 32 is 0, which sets this layout apart from
        // quadrants.
        fixed = pr == 0 ? 1 : 0;
      }
      // Inverting the area's selectors and exchanging its two colours leaves the picture unchanged
      // while giving the first selector the required value.
      if (selectors[first] != fixed) {
        for (int i = first; i < first + length; ++i) selectors[i] ^= 1;
        const uint32_t t = a;
        a = b;
        b = t;
      }
    }
    if (fourBit) {
      // Keeps each level in the upper nibble, so the near check below compares the same numbers
      // that the decoder derives from the stream.
      uint32_t qa = 0, qb = 0;
      for (int k = 0; k < 4; ++k) {
        qa |= static_cast<uint32_t>(LumvexQuant(LumvexByte(a, k)) << 4) << (8 * k);
        qb |= static_cast<uint32_t>(LumvexQuant(LumvexByte(b, k)) << 4) << (8 * k);
      }
      a = qa;
      b = qb;
      // High nibbles of A's components, then of B's, two to a byte.
      uint8_t nib[8];
      int n = 0;
      for (int k = 0; k < c; ++k) nib[n++] = static_cast<uint8_t>(LumvexByte(a, k) >> 4);
      for (int k = 0; k < c; ++k) nib[n++] = static_cast<uint8_t>(LumvexByte(b, k) >> 4);
      // A and B together have an even number of nibbles, so no half byte is left: 3 components
      // make 6 nibbles in 3 bytes.
      for (int i = 0; i < n; i += 2) *p++ = static_cast<uint8_t>(nib[i] << 4 | nib[i + 1]);
    } else {
      for (int k = 0; k < c; ++k) *p++ = static_cast<uint8_t>(LumvexByte(a, k));
      for (int k = 0; k < c; ++k) *p++ = static_cast<uint8_t>(LumvexByte(b, k));
    }
    // Must use the colours as written. With the values before quantisation, encoder and decoder
    // could disagree on the number of selector bytes.
    if (nearCheck) {
      int32_t m = 0;
      for (int k = 0; k < 4; ++k) {
        if (((present >> (8 * k)) & 0xFF) == 0) continue;
        const int32_t dd = std::abs(static_cast<int32_t>(LumvexByte(a, k)) -
                                    static_cast<int32_t>(LumvexByte(b, k)));
        if (dd > m) m = dd;
      }
      if (m < 17) {
        // The pair's distance decides for all its quadrants at once.
        for (int q = 0; q < 4; ++q) {
          if (lay.pairOfQuadrant[q] == pr) thin[q] = true;
        }
      }
    }
  }

  // In the selector-led form this goes back to the 8 bytes reserved at the start. Otherwise the
  // selectors follow the colours.
  uint8_t *sel = selectorLed ? out : p;
  for (int q = 0; q < 4; ++q) {
    const uint8_t *s = selectors + 16 * q;
    if (thin[q]) {
      uint8_t v = 0;
      // Sends the two diagonals only, 8 selectors in one byte, the first in the highest bit.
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
  // In the selector-led form p already stands behind the colours, which are the last bytes of the
  // block.
  if (!selectorLed) p = sel;
  return static_cast<int32_t>(p - out);
}

// ---- block writers and mode choice ----------------------------------------

namespace plainmodes {

// Highest value of each level. Each entry is one below the next level's lowest value in the
// decoder's tables, and the two sets must stay in step.
constexpr uint8_t kTop3[16] = {20,  40,  60,  80,  99,  117, 135, 152,
                               168, 184, 199, 213, 226, 238, 248, 255};
constexpr uint8_t kTop4[16] = {6,   16,  28,  41,  55,  70,  86,  102,
                               119, 137, 155, 174, 194, 214, 234, 255};

// Ends at level 15 at the latest for v up to 255, which callers must ensure. PlainQuant masks its
// argument for this.
uint8_t Level(const uint8_t *top, uint32_t v) {
  int l = 0;
  while (v > top[l]) ++l;
  return static_cast<uint8_t>(l);
}

// Packed size of 64 indices by palette size. A single colour needs none.
constexpr int32_t kIndexBytes[9] = {0, 0, 8, 13, 16, 22, 22, 24, 24};

// Compares present components only, so leftover bytes in absent ones do not matter.
bool Matches(uint32_t a, uint32_t b) { return ((a ^ b) & LumvexPresentMask()) == 0; }

// Packs levels high nibble first, the counterpart of the decoder's NibbleReader.
class NibbleWriter {
 public:
  explicit NibbleWriter(uint8_t *out) : out_(out) {}
  void put(uint8_t level) {
    if (!high_) {
      out_[count_] = static_cast<uint8_t>(out_[count_] | (level & 0x0F));
      ++count_;
    } else {
      // Overwrites the whole byte, which clears old buffer contents before the low nibble is ORed
      // in.
      out_[count_] = static_cast<uint8_t>(level << 4);
    }
    high_ = !high_;
  }
  // A half-filled last byte counts as a full one.
  int32_t bytes() const { return count_ + (high_ ? 0 : 1); }
  bool odd() const { return !high_; }

 private:
  uint8_t *out_;
  int32_t count_ = 0;
  bool high_ = true;
};

void PutColour(uint8_t *&out, uint32_t colour, int32_t c) {
  for (int32_t k = 0; k < c; ++k) *out++ = static_cast<uint8_t>(LumvexByte(colour, k));
}

// Inverse of the decoder's readIndices. Each index must be below n, because larger ones would
// spill into their neighbours' bits or digits.
uint8_t *PackIndices(uint8_t *out, int32_t n, const uint8_t *idx) {
  switch (n) {
    case 2:
      for (int i = 0; i < 8; ++i) {
        const uint8_t *p = idx + 8 * i;
        out[i] = static_cast<uint8_t>(p[0] << 7 | p[1] << 6 | p[2] << 5 | p[3] << 4 |
                                      p[4] << 3 | p[5] << 2 | p[6] << 1 | p[7]);
      }
      return out + 8;
    case 3:
      for (int i = 0; i < 12; ++i) {
        const uint8_t *p = idx + 5 * i;
        // Five base-3 digits with the first pixel highest: 1, 0, 2, 0, 1 gives 81 + 18 + 1 = 100.
        out[i] = static_cast<uint8_t>(81 * p[0] + 27 * p[1] + 9 * p[2] + 3 * p[3] + p[4]);
      }
      // Only four pixels are left, and the lowest digit stays 0, which the decoder checks.
      out[12] = static_cast<uint8_t>(81 * idx[60] + 27 * idx[61] + 9 * idx[62] + 3 * idx[63]);
      return out + 13;
    case 4:
      for (int i = 0; i < 16; ++i) {
        const uint8_t *p = idx + 4 * i;
        out[i] = static_cast<uint8_t>(p[0] << 6 | p[1] << 4 | p[2] << 2 | p[3]);
      }
      return out + 16;
    case 5:
    case 6:
      for (int i = 0; i < 21; ++i) {
        const uint8_t *p = idx + 3 * i;
        out[i] = static_cast<uint8_t>(36 * p[0] + 6 * p[1] + p[2]);
      }
      // Pixel 63 stands alone as the highest base-6 digit.
      out[21] = static_cast<uint8_t>(36 * idx[63]);
      return out + 22;
    default:
      for (int i = 0; i < 8; ++i) {
        const uint8_t *p = idx + 8 * i;
        uint32_t v = 0;
        for (int j = 0; j < 8; ++j) v = v << 3 | p[j];
        out[3 * i] = static_cast<uint8_t>(v >> 16);
        out[3 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[3 * i + 2] = static_cast<uint8_t>(v);
      }
      return out + 24;
  }
}

int32_t PutCoarseLevels(uint8_t *out, const uint32_t *colours, int32_t count) {
  const int32_t c = LumvexComponents();
  NibbleWriter nib(out);
  for (int32_t i = 0; i < count; ++i) {
    // Clears the low 4 bits before quantising: 47 becomes 32 and so level 1. The decoder reverses
    // this with its coarse intervals.
    for (int32_t k = 0; k < c; ++k) nib.put(PlainQuant(LumvexByte(colours[i], k) & 0xF0));
  }
  return nib.bytes();
}

// Adds one block to the open run by raising the count byte just before out, so nothing may be
// written between the blocks of a run. Returns the number of bytes added, 0 or 1.
int32_t ExtendRun(uint8_t *out) {
  out[-1] = static_cast<uint8_t>(out[-1] + 1);
  // The decoder reads on after a 255, so a 0 must follow at once. The next block then raises that
  // 0 to 1, for a total of 256.
  if (out[-1] == 255) {
    out[0] = 0;
    return 1;
  }
  return 0;
}

// Budget thresholds, one row for each componentClass: three components, four, one.
constexpr double kT[3][26] = {
    {13, 7, 12, 19, 23, 31, 32, 36, 37, 12, 15, 20, 15,
     21, 32, 15, 23, 29, 38, 41, 47, 50, 3, 4, 49, 25},
    {17, 9, 13, 20, 25, 33, 35, 39, 41, 13, 17, 24, 17,
     25, 40, 17, 26, 33, 43, 47, 54, 58, 3, 5, 65, 33},
    {5, 3, 10, 16, 19, 26, 26, 29, 29, 10, 11, 12, 11,
     13, 16, 11, 17, 21, 28, 29, 33, 34, 2, 2, 17, 9},
};
// The code byte plus 64 full colours: 1 + 64 * 3 = 193, with 257 and 65 for the other classes.
constexpr double kRawSize[3] = {193, 257, 65};
// The code byte plus half a byte for each component: 1 + 32 * 3 = 97, with 129 and 33 for the
// other classes.
constexpr double kFourBitSize[3] = {97, 129, 33};

double T(int i) { return kT[g_lumvexState.componentClass][i]; }

}  // namespace plainmodes

uint8_t PlainQuant(uint32_t v) {
  return plainmodes::Level(g_lumvexState.componentClass == 1 ? plainmodes::kTop4
                                                             : plainmodes::kTop3,
                           v & 0xFF);
}

// Writes a palette block, or extends the open run when the block is flat in the run's colour.
// Returns the byte count, which is 0 for most run extensions, or -1 for a bad n. It rewrites
// indices to the stream's palette order.
int32_t PlainCodePalette(int32_t n, const uint32_t *colours, uint8_t *indices, double budget,
                         uint8_t *out, bool *runOpen) {
  using namespace plainmodes;
  LumvexCoderState &st = g_lumvexState;
  if (n < 1 || n > 8) {
    *runOpen = false;
    return -1;
  }
  const int32_t c = LumvexComponents();
  constexpr uint8_t kNone = 0xFF;
  uint8_t map[8];
  std::memset(map, kNone, sizeof map);
  int32_t h = 0;
  uint32_t hitMask = 0;
  // Goes through the slots in order and gives hits the lowest positions, the order in which the
  // decoder rebuilds them. The kNone test keeps a colour from being counted twice when two slots
  // match it.
  for (int k = 0; k < 4 && h < n; ++k) {
    for (int32_t i = 0; i < n; ++i) {
      if (map[i] == kNone && Matches(colours[i], st.cache[k])) {
        map[i] = static_cast<uint8_t>(h++);
        hitMask |= 1u << k;
        break;
      }
    }
  }

  if (n == 1 && h == 1) {
    // Needs the cache hit as well as the open run, as only cached flat blocks carry a count.
    if (*runOpen && Matches(colours[0], st.runColour)) return ExtendRun(out);
    st.runColour = colours[0];
    *runOpen = true;
  } else {
    *runOpen = false;
  }

  // Colours not in the cache follow the hits in their original order.
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (map[i] == kNone) {
      map[i] = static_cast<uint8_t>(h + m);
      ++m;
    }
  }
  if (n >= 2 && indices != nullptr) PlainRemapIndices(indices, n, map);

  // Size of the full-colour form: new colours, indices, prefix and code byte, with one more byte
  // for a single colour. Three colours of 3 components with one hit take 6 + 13 + 1 = 20.
  const double size =
      static_cast<double>(c * m + kIndexBytes[n] + (n >= 7 ? 1 : 0) + (n == 1 ? 2 : 1));
  // Falls back to 4-bit levels when full colours exceed the budget. A block whose colours are all
  // cached keeps the full form, as it sends no colour bytes.
  const bool fourBit = m > 0 && size > budget;
  if (fourBit) {
    hitMask = 0;
    m = 0;
  }

  uint32_t ordered[8];
  // Puts the colours in the order that the remapped indices refer to.
  for (int32_t i = 0; i < n; ++i) ordered[map[i]] = colours[i];

  uint8_t *p = out;
  if (fourBit) {
    *p++ = static_cast<uint8_t>(8 * n + 7);
  } else {
    // 8 & 7 is 0, so the byte after the prefix tells 7 colours from 8 by its low bits.
    if (n >= 7) *p++ = 0x07;
    *p++ = static_cast<uint8_t>((n & 7) + 8 * hitMask);
  }
  if (n >= 2) {
    // Without indices all pixels refer to entry 0.
    static const uint8_t kZero[64] = {};
    p = PackIndices(p, n, indices != nullptr ? indices : kZero);
  }
  if (fourBit) {
    NibbleWriter nib(p);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t k = 0; k < c; ++k) nib.put(PlainQuant(LumvexByte(ordered[i], k)));
    }
    // Fills the half byte with the level of the byte after the last component. The count is odd
    // only for 1 or 3 components, so that byte exists. The decoder skips it.
    if (nib.odd()) nib.put(PlainQuant(LumvexByte(ordered[n - 1], c)));
    p += nib.bytes();
  } else {
    const int32_t hits = n - m;
    for (int32_t j = hits; j < n; ++j) PutColour(p, ordered[j], c);
    // The first run count, which ExtendRun raises for each further block.
    if (n == 1 && hits == 1) *p++ = 1;

    int32_t placed = 0;
    int32_t j = hits;
    // Must make the same choices as the decoder's cache update: new colours go into the slots that
    // were not hit, in slot order. The 4-bit form skips this, since its colours are not exact.
    for (int k = 0; k < 4 && j < n && hits + placed < 4; ++k) {
      if (hitMask & (1u << k)) continue;
      const uint32_t keep = ~LumvexPresentMask();
      // Replaces only present components and leaves the slot's other bytes as they were.
      st.cache[k] = (st.cache[k] & keep) | (ordered[j] & ~keep);
      ++j;
      ++placed;
    }
  }
  return static_cast<int32_t>(p - out);
}

// Mode 2 writes full colours and mode 4 writes levels, one for each component of the 64 pixels.
// Any other mode returns -1 and leaves runOpen untouched.
int32_t PlainCodeRaw4Bit(const uint32_t block[64], int32_t mode, uint8_t *out, bool *runOpen) {
  using namespace plainmodes;
  if (mode != 2 && mode != 4) return -1;
  *runOpen = false;
  const int32_t c = LumvexComponents();
  uint8_t *p = out;
  if (mode == 2) {
    *p++ = 0x7F;
    for (int i = 0; i < 64; ++i) PutColour(p, block[i], c);
    return static_cast<int32_t>(p - out);
  }
  *p++ = 0x57;
  NibbleWriter nib(p);
  for (int i = 0; i < 64; ++i) {
    for (int32_t k = 0; k < c; ++k) nib.put(PlainQuant(LumvexByte(block[i], k)));
  }
  return 1 + nib.bytes();
}

// Expects the colours in the order PlainQuadMeans gives them. With 3 components the block takes 13
// bytes, or 7 as levels.
int32_t PlainCodeQuadColors(const uint32_t colours[4], double /*budget*/, uint8_t *out,
                            bool *runOpen, bool fourBit) {
  using namespace plainmodes;
  *runOpen = false;
  const int32_t c = LumvexComponents();
  uint8_t *p = out;
  if (fourBit) {
    *p++ = 0x5F;
    return 1 + PutCoarseLevels(p, colours, 4);
  }
  *p++ = 0x67;
  for (int i = 0; i < 4; ++i) PutColour(p, colours[i], c);
  return static_cast<int32_t>(p - out);
}

// Same scheme for 16 cell colours: with 3 components 49 bytes, or 25 as levels.
int32_t PlainCodeMode64(const uint32_t cells[16], double /*budget*/, uint8_t *out,
                        bool *runOpen, bool fourBit) {
  using namespace plainmodes;
  *runOpen = false;
  const int32_t c = LumvexComponents();
  uint8_t *p = out;
  if (fourBit) {
    *p++ = 0x6F;
    return 1 + PutCoarseLevels(p, cells, 16);
  }
  *p++ = 0x77;
  for (int i = 0; i < 16; ++i) PutColour(p, cells[i], c);
  return static_cast<int32_t>(p - out);
}

// Must run before the other routines of a block, as they read the component class and masks set
// here. It then turns the budget into the largest palettes worth trying, where 0 means none.
bool PlainSetupBlock(int32_t components, const LumvexBlockParams *params, double budget) {
  using plainmodes::T;
  LumvexCoderState &st = g_lumvexState;
  switch (components) {
    case 3:
      st.componentClass = 0;
      st.mask12 = 0xFF;
      st.mask3 = 0;
      break;
    case 4:
      st.componentClass = 1;
      st.mask12 = 0xFF;
      st.mask3 = 0xFF;
      break;
    case 1:
      st.componentClass = 2;
      st.mask12 = 0;
      st.mask3 = 0;
      break;
    default:
      std::fputs("Only 1, 3 or 4 colors supported\n", stdout);
      return false;
  }
  const uint8_t modes = params->allowedModes;
  const int32_t limit = params->colourLimit;
  const double b = budget;

  st.coarseLimit = 0;
  if ((modes & kLumvexCoarse) && limit > 1) {
    if (params->fixed) {
      // With fixed set, the budget and the colour limit play no part.
      st.coarseLimit = 8;
    } else {
      const int j = params->alternative ? 13 : 0;
      int32_t l = 0;
      // Looks for the largest palette whose threshold lies below the budget. In class 0 without
      // alternative, a budget of 24 fails at 31 for 5 colours but passes 23 for 4.
      for (int m = 8; m >= 2; --m) {
        if (b > T(j + m)) {
          l = m;
          break;
        }
      }
      // A single colour has its own, much lower threshold.
      if (l == 0 && b > T(params->alternative ? 23 : 22)) l = 1;
      st.coarseLimit = l < limit ? l : limit;
    }
  }

  st.exactLimit = 0;
  if ((modes & kLumvexExact) && limit >= 2) {
    if (params->fixed) {
      st.exactLimit = 8;
    } else {
      int32_t l = 0;
      for (int m = 8; m >= 2; --m) {
        // Exact palettes use the higher thresholds: in class 0 a budget of 30 passes 29 for 4
        // colours.
        if (b > T(13 + m)) {
          l = m;
          break;
        }
      }
      if (l == 0 && b > T(23)) l = 1;
      st.exactLimit = l < limit ? l : limit;
    }
  }
  return true;
}

// Returns the mode number itself, 2 for raw and 4 for 4-bit pixels, or 0 for neither.
int32_t PlainRawOrFourBit(const LumvexBlockParams *params, double budget) {
  using namespace plainmodes;
  const int k = g_lumvexState.componentClass;
  const uint8_t modes = params->allowedModes;
  // Raw is tested first. When 4-bit pixels are allowed too, it needs 1000 more: in class 0 a
  // budget above 1193 instead of 193.
  if ((modes & kLumvexRaw) &&
      (params->fixed || budget > kRawSize[k] + ((modes & kLumvexFourBit) ? 1000.0 : 0.0))) {
    return 2;
  }
  if ((modes & kLumvexFourBit) && (params->fixed || budget > kFourBitSize[k])) {
    return 4;
  }
  return 0;
}

// Passes the values prepared in the coder state to the writer of the chosen mode. Only the state
// fields of that mode need to be valid.
int32_t PlainSelectMode(const uint32_t block[64], double budget, uint8_t *out, bool *runOpen,
                        uint8_t mode, bool fourBitPairs, bool nearCheck, bool fourBitQuad,
                        bool fourBitCells) {
  LumvexCoderState &st = g_lumvexState;
  switch (mode) {
    case kLumvexExact:
      return PlainCodePalette(st.exactCount, st.exactColours, st.exactIndices, budget, out,
                              runOpen);
    case kLumvexFlat:
      // A flat block is a palette of one, the middle colour, so it can hit the cache and extend
      // runs.
      return PlainCodePalette(1, &st.middle, nullptr, budget, out, runOpen);
    case kLumvexCoarse:
      return PlainCodePalette(st.coarseCount, st.coarseColours, st.coarseIndices, budget, out,
                              runOpen);
    case kLumvexRaw:
    case kLumvexFourBit:
      return PlainCodeRaw4Bit(block, mode, out, runOpen);
    case kLumvexQuad:
      return PlainCodeQuadColors(st.quad, budget, out, runOpen, fourBitQuad);
    case kLumvexCells:
      return PlainCodeMode64(st.cells, budget, out, runOpen, fourBitCells);
    case kLumvexTwoColour:
      return PlainCodeMode128(st.layout, budget, st.selectors, out, runOpen, st.pairs,
                              fourBitPairs, nearCheck);
    default:
      std::fputs("Fatal Mode Selection Error\n", stdout);
      return -1;
  }
}

// Tries the modes from exact to approximate and stops at the first that suits: exact palette,
// flat, quadrant means, coarse palette, then the modes for strong contrast. Returns the bytes
// written, or -1 for a bad component count or when no mode is allowed.
int32_t PlainEncodeBlock(const uint32_t block[64], const LumvexBlockParams *params,
                         double budget, uint8_t *out, bool *runOpen, int32_t components) {
  using plainmodes::T;
  LumvexCoderState &st = g_lumvexState;
  if (!PlainSetupBlock(components, params, budget)) return -1;
  const double b = budget;
  const uint8_t modes = params->allowedModes;
  const bool fixed = params->fixed != 0;
  const bool alt = params->alternative != 0;
  const int32_t x = PlainRawOrFourBit(params, budget);
  st.rawOrFourBit = x;
  const int32_t *R = st.ranges;

  uint8_t mode = 0;
  bool fourBitPairs = false, nearCheck = false;
  bool fourBitQuad = false, fourBitCells = false;

  // Common exit: derives the form flags from the budget and writes the block. It reads st.layout
  // and st.ranges, which the early palette exit has not yet updated, but palette writers ignore
  // these flags.
  auto finish = [&](uint8_t chosenMode) -> int32_t {
    const int32_t s = st.layout;
    const int32_t *R = st.ranges;
    if (!fixed) {
      if (!alt) {
        switch (s) {
          // The threshold is the size with full colours: in class 0, one pair takes 1 + 6 + 8 = 15
          // bytes, so a smaller budget means 4-bit.
          case 8: fourBitPairs = b < T(12); break;
          case 4: fourBitPairs = b < T(13) - 1.0; break;
          case 6: fourBitPairs = b < T(13); break;
          default: fourBitPairs = b < T(14); break;
        }
      }
      if (!params->noNearCheck && b < 5000.0) {
        switch (s) {
          case 8:
            nearCheck = R[8] < 36;
            break;
          case 4:
            // In class 0, full colours for two halves take 20 bytes selector-led but 21 with the
            // code byte that the near check needs. Budgets from 20 to below 21 therefore go
            // without it.
            if (fourBitPairs || b >= T(13)) nearCheck = R[4] < 36 || R[5] < 36;
            break;
          case 6:
            nearCheck = R[6] < 36 || R[7] < 36;
            break;
          default:
            // The same byte counts for quadrants: in class 0, 32 selector-led in full or 20 in
            // 4-bit form, plus 1 for the code byte.
            if (b - 1.0 >= (fourBitPairs ? T(11) : T(14))) {
              nearCheck = R[0] < 36 || R[1] < 36 || R[2] < 36 || R[3] < 36;
            }
            break;
        }
      }
      // In class 0 these thresholds are 13 and 49, the sizes of the two summary forms with full
      // colours.
      fourBitQuad = !alt && b < T(0);
      fourBitCells = !alt && b < T(24);
    }
    return PlainSelectMode(block, b, out, runOpen, chosenMode, fourBitPairs, nearCheck,
                           fourBitQuad, fourBitCells);
  };

  // The allowed modes are taken as the mode itself and all analysis is skipped, so the coder state
  // must already hold the data of that mode. The flags set here last only where finish does not
  // replace them.
  if (params->forced) {
    mode = modes;
    const int32_t lim = params->colourLimit;
    st.exactCount = lim < 1 ? 1 : (lim > 8 ? 8 : lim);
    st.coarseCount = st.exactCount;
    fourBitQuad = fourBitCells = fourBitPairs = !alt;
    nearCheck = !params->noNearCheck;
    if (st.layout != 0 && st.layout != 4 && st.layout != 6 && st.layout != 8) {
      st.layout = 8;
    }
    return finish(mode);
  }

  st.exactCount = 0;
  if (st.exactLimit > 0) {
    // Level 0 compares whole components, so this palette is lossless. A result of 0 means too many
    // colours, and the search goes on.
    st.exactCount =
        LumvexMaskedPaletteBlock(block, st.exactLimit, st.exactColours, st.exactIndices, 0);
    if (st.exactCount > 0) {
      return finish(kLumvexExact);
    }
  }
  if (x != 0 && fixed) {
    return finish(static_cast<uint8_t>(x));
  }

  // The later decisions rest on these ranges, and the middle colour needs the extremes of region
  // 8.
  PlainRegionStats(block, st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  st.middle = LumvexMiddleColour(block, st.minPixel, st.maxPixel);

  int32_t s0;
  // Picks the coarsest layout whose regions are even enough: the whole block below 32, halves
  // below 64, otherwise quadrants.
  if (R[8] < 32) {
    s0 = 8;
  } else {
    const bool a = R[4] < 64 && R[5] < 64;
    const bool bb = R[6] < 64 && R[7] < 64;
    if (!a && !bb) {
      s0 = 0;
    } else if (a && !bb) {
      s0 = 4;
    } else if (!a && bb) {
      s0 = 6;
    } else {
      // Both ways of halving would do, so the one with the smaller total range wins, and a tie
      // goes to left and right.
      s0 = R[4] + R[5] > R[6] + R[7] ? 6 : 4;
    }
  }
  st.layoutEstimate = s0;
  int32_t s = s0;
  int quadsOver96 = 0;
  for (int i = 0; i < 4; ++i) quadsOver96 += R[i] > 96 ? 1 : 0;
  if (!fixed) {
    const int32_t split = R[4] + R[5] > R[6] + R[7] ? 6 : 4;
    // Decides which thresholds apply below: smooth blocks are held to the sizes with full colours,
    // the others to the smaller 4-bit sizes.
    const bool smooth = alt || (quadsOver96 < 3 && !((s0 == 4 || s0 == 6) && R[8] > 96));
    if (smooth) {
      // In class 0, two pairs need 20 or 21 bytes and four pairs 32, so smaller budgets merge
      // regions. Between 20 and 21 only left and right fits, as it alone can drop the code byte.
      if (b < T(13) - 1.0) {
        s = 8;
      } else if (s0 != 8 && b < T(13)) {
        s = 4;
      } else if (s0 == 0 && b < T(14)) {
        s = split;
      }
    } else {
      if (b < T(10)) {
        s = 8;
      } else if (s0 == 0 && b < T(11)) {
        s = split;
      }
    }
  }
  // Must be stored before finish, which derives the pair flags from it.
  st.layout = s;

  bool chosen = false;
  st.edge = 0;
  if (modes & kLumvexFlat) {
    if (R[8] < 6) {
      mode = kLumvexFlat;
      chosen = true;
    } else if (!fixed && (modes & kLumvexQuad)) {
      // Flat wins when the budget is below a quadrant block: in class 0, 13 bytes in full, which
      // alternative requires, or 7 as levels.
      if (b < T(alt ? 0 : 1)) {
        mode = kLumvexFlat;
        chosen = true;
      }
    } else if (!fixed && !(modes & kLumvexQuad)) {
      if (b < T(alt ? 12 : 9)) {
        mode = kLumvexFlat;
        chosen = true;
      }
    }
  }
  // Left at 0 for a block already chosen as flat, which does not need it.
  if (!chosen) st.edge = LumvexEdgeStrength(block, 8, 8);
  const int32_t E = st.edge;

  if (!chosen && (modes & kLumvexQuad)) {
    // Quadrant means are used when two-colour coding does not fit, or when neighbouring pixels
    // differ little. The more regions the estimate asked for, the higher the edge strength still
    // accepted.
    if ((!fixed && b < T(alt ? 12 : 9)) || (s0 == 0 && E < 18) ||
        ((s0 == 4 || s0 == 6) && E < 12) || E < 6) {
      PlainQuadMeans(block, st.quad);
      mode = kLumvexQuad;
      chosen = true;
    }
  }

  if (!chosen) {
    st.coarseCount = 0;
    // Worth trying only for strong contrast. Level 4 lets colours share an entry when their upper
    // nibbles agree.
    if (st.coarseLimit > 0 && R[8] > 96) {
      st.coarseCount = LumvexRangePaletteBlock(block, st.coarseLimit, st.coarseColours,
                                               st.coarseIndices, 4);
      if (st.coarseCount > 0) {
        mode = kLumvexCoarse;
        chosen = true;
      }
    }
  }

  if (!chosen && (modes & kLumvexFlat) && !fixed && b < T(alt ? 12 : 9) && R[8] < 16) {
    mode = kLumvexFlat;
    chosen = true;
  }

  if (!chosen) {
    bool allOver96 = true, allOver144 = true;
    for (int i = 0; i < 4; ++i) {
      allOver96 = allOver96 && R[i] > 96;
      allOver144 = allOver144 && R[i] > 144;
    }
    // Three busy quadrants with hard edges favour two colours, even where raw or 4-bit pixels
    // would fit.
    if ((modes & kLumvexTwoColour) && quadsOver96 >= 3 && E > 96) {
      mode = kLumvexTwoColour;
    } else if (x != 0 && R[8] > 96) {
      mode = static_cast<uint8_t>(x);
    } else if ((modes & kLumvexCells) &&
               ((allOver96 && E < 32 && (fixed || b > T(24))) ||
                (allOver144 && E < 48 && (fixed || b > T(alt ? 24 : 25))))) {
      // Reached when the quadrants have wide ranges but weak edges, so averaging 2 x 2 pixels
      // loses little.
      PlainCellMeans(block, st.cells);
      mode = kLumvexCells;
    } else if (modes & kLumvexTwoColour) {
      mode = kLumvexTwoColour;
    } else {
      std::fputs("Fatal error: could not select mode\n", stdout);
      return -1;
    }
    // Prepared only now, since the earlier modes do not use the selectors and pairs.
    if (mode == kLumvexTwoColour) {
      PlainPrepTwoColour(block, s, st.rangeComponents, st.minPixel, st.maxPixel, st.selectors,
                         st.pairs);
    }
  }

  return finish(mode);
}

// The edge strength and the middle colour as they were before their
// faster forms.
namespace {
// Component 0 counts in every class, components 1 and 2 go together, and component 3 has its own
// mask.
bool PlainPresent(int c) {
  const LumvexCoderState &st = g_lumvexState;
  if (c == 0) return true;
  if (c <= 2) return st.mask12 != 0;
  return st.mask3 != 0;
}
}  // namespace

// Returns the largest difference in any present component between pixels that touch horizontally
// or vertically.
int32_t PlainEdgeStrength(const uint32_t block[64], int32_t width,
                          int32_t height) {
  if (width != 8 || height != 8) {
    // Generic form over a width x height corner of the block.
    auto at = [&](int r, int c) { return block[32 * (c / 4) + 4 * r + (c % 4)]; };
    auto diff = [](uint32_t a, uint32_t b) {
      int32_t m = 0;
      for (int k = 0; k < 4; ++k) {
        if (!PlainPresent(k)) continue;
        const int32_t d = std::abs(static_cast<int32_t>(LumvexByte(a, k)) -
                                   static_cast<int32_t>(LumvexByte(b, k)));
        if (d > m) m = d;
      }
      return m;
    };
    // Larger sizes are cut to the block. A width or height of 0 compares nothing and gives 0.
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
    // Joins columns 3 and 4, which lie in different halves of the block and so in different
    // vectors.
    acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(_mm_srli_si128(l, 12), rr), across));
    // Row 0 has no row above it. The other rows are compared with the one kept from the previous
    // pass.
    if (r > 0) {
      acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(l, prevL), all));
      acc = _mm_max_epu8(acc, _mm_and_si128(absdiff(rr, prevR), all));
    }
    prevL = l;
    prevR = rr;
  }
  // Folds 16 bytes into the lowest by halving the distance each time. Only that byte is returned.
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 8));
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 4));
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 2));
  acc = _mm_max_epu8(acc, _mm_srli_si128(acc, 1));
  return _mm_cvtsi128_si32(acc) & 0xFF;
}

uint32_t PlainMiddleColour(const uint32_t block[64],
                           const uint8_t minPixels[9][4],
                           const uint8_t maxPixels[9][4]) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    // Midpoint of the block's extremes, rounded up: 10 and 13 give 24 >> 1 = 12. Each component is
    // taken from its own pixels, so the result need not occur in the block.
    const uint32_t mid = (LumvexByte(block[minPixels[8][k]], k) +
                          LumvexByte(block[maxPixels[8][k]], k) + 1) >> 1;
    v |= mid << (8 * k);
  }
  return v;
}

}  // namespace lumvextest
