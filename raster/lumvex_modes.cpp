// Lumvex block writers: palette blocks with the colour cache and runs, raw and
// 4-bit pixels, quadrant colours and 2 x 2 means.
#include <emmintrin.h>

#include <cstring>

#include "raster/lumvex_block.h"

LumvexCoderState g_lumvexState;

namespace {

// Level of every value 0..255: the 3-component table (classes 0 and 2) and
// the 4-component table (class 1). Level i covers values up to kTop[i].
constexpr uint8_t kTop3[16] = {20,  40,  60,  80,  99,  117, 135, 152,
                               168, 184, 199, 213, 226, 238, 248, 255};
constexpr uint8_t kTop4[16] = {6,   16,  28,  41,  55,  70,  86,  102,
                               119, 137, 155, 174, 194, 214, 234, 255};

// The level of every value, and the same shifted to the high nibble, so
// that a byte of two levels is one OR of two lookups.
struct LevelTable {
  uint8_t level[256];
  uint8_t high[256];
  constexpr explicit LevelTable(const uint8_t *top) : level(), high() {
    int l = 0;
    for (int v = 0; v < 256; ++v) {
      while (v > top[l]) ++l;
      level[v] = static_cast<uint8_t>(l);
      high[v] = static_cast<uint8_t>(l << 4);
    }
  }
};
constexpr LevelTable kLevels3(kTop3);
constexpr LevelTable kLevels4(kTop4);

// The table of the current class (the 4-component one for class 1).
inline const LevelTable &Levels() {
  return g_lumvexState.componentClass == 1 ? kLevels4 : kLevels3;
}

constexpr uint32_t kInitialCache[4] = {0xFFFFFFFFu, 0x00FFFFFFu, 0x00000000u,
                                       0xFF000000u};

constexpr int32_t kIndexBytes[9] = {0, 0, 8, 13, 16, 22, 22, 24, 24};

// Packs 4-bit levels two to a byte, the first in the high nibble.
class NibbleWriter {
 public:
  explicit NibbleWriter(uint8_t *out) : out_(out) {}
  void put(uint8_t level) {
    if (!high_) {
      out_[count_] = static_cast<uint8_t>(out_[count_] | (level & 0x0F));
      ++count_;
    } else {
      out_[count_] = static_cast<uint8_t>(level << 4);
    }
    high_ = !high_;
  }
  // Bytes written; a half-filled byte counts.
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

// Writes the first c bytes of count colours one after another; returns the
// end. Each 3-byte colour but the last goes as a 4-byte store whose fourth
// byte the next colour overwrites, so nothing past the end is written.
uint8_t *PutColours(uint8_t *p, const uint32_t *colours, int32_t count, int32_t c) {
  if (count <= 0) return p;
  if (c == 4) {
    std::memcpy(p, colours, 4 * static_cast<size_t>(count));
    return p + 4 * count;
  }
  if (c == 3) {
    for (int32_t i = 0; i + 1 < count; ++i, p += 3) std::memcpy(p, colours + i, 4);
    PutColour(p, colours[count - 1], 3);
    return p;
  }
  for (int32_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(colours[i]);
  return p + count;
}

// Bytes 0-2 of the 4 values of v, packed into the low 12 bytes (the other
// 4 are zero): each 64-bit half joins its two values, then the upper half's
// 6 bytes move next to the lower half's.
inline __m128i PackThree(__m128i v) {
  const __m128i even = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
  const __m128i odd = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
  const __m128i t = _mm_or_si128(_mm_and_si128(v, even), _mm_srli_epi64(_mm_and_si128(v, odd), 8));
  return _mm_or_si128(_mm_move_epi64(t), _mm_slli_si128(_mm_srli_si128(t, 8), 6));
}

// The 64 pixels' components, c bytes each (the raw block's body).
void PutPixels(uint8_t *p, const uint32_t block[64], int32_t c) {
  const __m128i *src = reinterpret_cast<const __m128i *>(block);
  if (c == 4) {
    std::memcpy(p, block, 256);
  } else if (c == 3) {
    // 12 bytes from every 4 values; every store but the last writes 4 bytes
    // more, which the next one overwrites.
    for (int g = 0; g < 15; ++g) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 12 * g), PackThree(_mm_loadu_si128(src + g)));
    }
    const __m128i last = PackThree(_mm_loadu_si128(src + 15));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 180), last);
    const uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(last, 8)));
    std::memcpy(p + 188, &tail, 4);
  } else {
    // Byte 0 of each value: the values masked to it fit 16 and then 8 bits.
    const __m128i low = _mm_set1_epi32(0xFF);
    for (int g = 0; g < 4; ++g) {
      const __m128i a = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(src + 4 * g), low),
                                        _mm_and_si128(_mm_loadu_si128(src + 4 * g + 1), low));
      const __m128i b = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(src + 4 * g + 2), low),
                                        _mm_and_si128(_mm_loadu_si128(src + 4 * g + 3), low));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * g), _mm_packus_epi16(a, b));
    }
  }
}

// The levels of the 64 pixels' components, two to a byte (the 4-bit
// block's body; 192, 256 or 64 levels, always whole bytes).
void PutPixelLevels(uint8_t *p, const uint32_t block[64], int32_t c, const LevelTable &t) {
  const uint8_t *lo = t.level, *hi = t.high;
  if (c == 3) {
    for (int i = 0; i < 64; i += 2, p += 3) {
      const uint32_t a = block[i], b = block[i + 1];
      p[0] = static_cast<uint8_t>(hi[a & 0xFF] | lo[(a >> 8) & 0xFF]);
      p[1] = static_cast<uint8_t>(hi[(a >> 16) & 0xFF] | lo[b & 0xFF]);
      p[2] = static_cast<uint8_t>(hi[(b >> 8) & 0xFF] | lo[(b >> 16) & 0xFF]);
    }
  } else if (c == 4) {
    for (int i = 0; i < 64; ++i, p += 2) {
      const uint32_t a = block[i];
      p[0] = static_cast<uint8_t>(hi[a & 0xFF] | lo[(a >> 8) & 0xFF]);
      p[1] = static_cast<uint8_t>(hi[(a >> 16) & 0xFF] | lo[a >> 24]);
    }
  } else {
    for (int i = 0; i < 64; i += 2) {
      *p++ = static_cast<uint8_t>(hi[block[i] & 0xFF] | lo[block[i + 1] & 0xFF]);
    }
  }
}

// 4 index bytes as one little-endian word (bytes past 63 are never read).
inline uint32_t Word4(const uint8_t *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Writes the 64 indices packed for a palette of n >= 2 entries; every index
// is below n. The digits of a group are gathered by one multiplication:
// byte j of the word times the factor of its place lands, without carries,
// in the byte (or bits) of the result.
uint8_t *PackIndices(uint8_t *out, int32_t n, const uint8_t *idx) {
  const __m128i *src = reinterpret_cast<const __m128i *>(idx);
  switch (n) {
    case 2: {
      // Bytes reversed in each 8-byte group, then bit 0 of each to the bit
      // the byte mask reads: the first index of a group becomes bit 7.
      for (int g = 0; g < 4; ++g) {
        __m128i v = _mm_loadu_si128(src + g);
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);
        v = _mm_or_si128(_mm_slli_epi16(v, 15), _mm_srli_epi16(v, 1));
        const uint16_t bits = static_cast<uint16_t>(_mm_movemask_epi8(v));
        std::memcpy(out + 2 * g, &bits, 2);
      }
      return out + 8;
    }
    case 3: {
      constexpr uint32_t kBase3 = 3u | 9u << 8 | 27u << 16 | 81u << 24;
      for (int i = 0; i < 12; ++i) {
        const uint8_t *q = idx + 5 * i;
        out[i] = static_cast<uint8_t>(((Word4(q) * kBase3) >> 24) + q[4]);
      }
      out[12] = static_cast<uint8_t>((Word4(idx + 60) * kBase3) >> 24);
      return out + 13;
    }
    case 4: {
      // Pairs of 2-bit indices to 4 bits in each 16-bit lane, pairs of those
      // to a byte in each 32-bit lane, then the lanes packed.
      const __m128i low = _mm_set1_epi16(0xFF);
      const __m128i weights = _mm_set1_epi32(0x00010010);
      __m128i d[4];
      for (int g = 0; g < 4; ++g) {
        const __m128i v = _mm_loadu_si128(src + g);
        const __m128i t = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low), 2), _mm_srli_epi16(v, 8));
        d[g] = _mm_madd_epi16(t, weights);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                       _mm_packus_epi16(_mm_packs_epi32(d[0], d[1]), _mm_packs_epi32(d[2], d[3])));
      return out + 16;
    }
    case 5:
    case 6: {
      constexpr uint32_t kBase6 = 1u | 6u << 8 | 36u << 16;
      for (int i = 0; i < 21; ++i) out[i] = static_cast<uint8_t>((Word4(idx + 3 * i) * kBase6) >> 16);
      out[21] = static_cast<uint8_t>(36 * idx[63]);
      return out + 22;
    }
    default: {  // 7, 8
      // Pairs of 3-bit indices to 6 bits in each 16-bit lane, 4 indices to
      // 12 bits in each 32-bit lane, 8 to 24 bits in each 64-bit lane; each
      // 24-bit group is written high byte first.
      const __m128i low = _mm_set1_epi16(0xFF);
      const __m128i weights = _mm_set1_epi32(0x00010040);
      for (int g = 0; g < 4; ++g) {
        const __m128i v = _mm_loadu_si128(src + g);
        const __m128i t = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low), 3), _mm_srli_epi16(v, 8));
        const __m128i d = _mm_madd_epi16(t, weights);
        const __m128i r = _mm_or_si128(_mm_slli_epi32(d, 12), _mm_srli_epi64(d, 32));
        const uint32_t a = static_cast<uint32_t>(_mm_cvtsi128_si32(r));
        const uint32_t b = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(r, 8)));
        const uint32_t wa = __builtin_bswap32(a << 8);
        std::memcpy(out + 6 * g, &wa, 4);  // its fourth byte is overwritten next
        if (g < 3) {
          const uint32_t wb = __builtin_bswap32(b << 8);
          std::memcpy(out + 6 * g + 3, &wb, 4);
        } else {
          out[21] = static_cast<uint8_t>(b >> 16);
          out[22] = static_cast<uint8_t>(b >> 8);
          out[23] = static_cast<uint8_t>(b);
        }
      }
      return out + 24;
    }
  }
}

// Writes colours as levels Q(v AND 0xF0), used by the summary-colour modes.
int32_t PutCoarseLevels(uint8_t *out, const uint32_t *colours, int32_t count) {
  const int32_t c = LumvexComponents();
  const LevelTable &t = Levels();
  NibbleWriter nib(out);
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t k = 0; k < c; ++k) nib.put(t.level[LumvexByte(colours[i], k) & 0xF0]);
  }
  return nib.bytes();
}

}  // namespace

uint8_t LumvexQuant(uint32_t v) { return Levels().level[v & 0xFF]; }

const uint8_t *LumvexQuantTable() { return Levels().level; }

void LumvexCacheInit() {
  std::memcpy(g_lumvexState.cache, kInitialCache, sizeof kInitialCache);
}

void LumvexCacheReset() {
  std::memcpy(g_lumvexState.cache, kInitialCache, sizeof kInitialCache);
}

namespace {

// indices[i] = map[indices[i]], an index outside the n entries read as 0.
inline void Remap(uint8_t indices[64], int32_t n, const uint8_t map[8]) {
  __m128i *p = reinterpret_cast<__m128i *>(indices);
  __m128i v[4];
  for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(p + i);
  // The palettes list their colours in the order the pixels bring them and
  // the cache often hits just the first ones: then the renumbering is the
  // identity, and with every index inside the palette nothing changes.
  // Counts outside 1 to 8 renumber as 1 (all to entry 0's number) or 8.
  const int32_t entries = n < 1 ? 1 : (n > 8 ? 8 : n);
  bool identity = true;
  for (int32_t e = 0; e < entries; ++e) identity = identity && map[e] == e;
  if (identity) {
    const __m128i top = _mm_set1_epi8(static_cast<char>(entries - 1));
    const __m128i over = _mm_or_si128(_mm_or_si128(_mm_subs_epu8(v[0], top), _mm_subs_epu8(v[1], top)),
                                      _mm_or_si128(_mm_subs_epu8(v[2], top), _mm_subs_epu8(v[3], top)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) == 0xFFFF) return;
  }
  // Every byte starts as entry 0's new number and takes entry e's where it
  // holds e, so an index outside the palette (which the analysis cannot
  // make) reads as entry 0 rather than reaching past the map.
  const __m128i first = _mm_set1_epi8(static_cast<char>(map[0]));
  __m128i r[4] = {first, first, first, first};
  __m128i key = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (int32_t e = 1; e < entries; ++e) {
    key = _mm_add_epi8(key, one);
    const __m128i change = _mm_set1_epi8(static_cast<char>(map[e] ^ map[0]));
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm_xor_si128(r[i], _mm_and_si128(_mm_cmpeq_epi8(v[i], key), change));
    }
  }
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(p + i, r[i]);
}

// For each of the n entries, 4 bits (bit 4i + k) set where its colour
// matches cache slot k.
inline uint32_t SlotMatches(const uint32_t *colours, int32_t n, const uint32_t cache[4],
                            uint32_t present) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(present));
  const __m128i slots =
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cache)), mask);
  uint32_t w = 0;
  for (int32_t i = 0; i < n; ++i) {
    const __m128i e = _mm_set1_epi32(static_cast<int>(colours[i] & present));
    const uint32_t bits =
        static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(e, slots))));
    w |= bits << (4 * i);
  }
  return w;
}

}  // namespace

int32_t LumvexCodePalette(int32_t n, const uint32_t *colours, uint8_t *indices,
                          double budget, uint8_t *out, bool *runOpen) {
  LumvexCoderState &st = g_lumvexState;
  if (n < 1 || n > 8) {
    *runOpen = false;
    return -1;
  }
  const int32_t c = LumvexComponents();
  const uint32_t present = LumvexPresentMask();

  // Cache hits: each slot in turn takes the first entry not yet taken that
  // matches it (entry i is bit 4i of the slot's column of matches).
  const uint32_t matches = SlotMatches(colours, n, st.cache, present);
  uint8_t map[8];
  int32_t h = 0;
  uint32_t hitMask = 0, taken = 0;
  if (matches != 0) {
    for (int k = 0; k < 4 && h < n; ++k) {
      const uint32_t free = (matches >> k) & 0x11111111u & ~taken;
      if (free == 0) continue;
      const int i = __builtin_ctz(free) >> 2;
      map[i] = static_cast<uint8_t>(h++);
      taken |= 1u << (4 * i);
      hitMask |= 1u << k;
    }
  }

  if (n == 1 && h == 1) {
    if (*runOpen && ((colours[0] ^ st.runColour) & present) == 0) return LumvexExtendRun(out);
    st.runColour = colours[0];
    *runOpen = true;
  } else {
    *runOpen = false;
  }

  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!(taken & (1u << (4 * i)))) {
      map[i] = static_cast<uint8_t>(h + m);
      ++m;
    }
  }
  if (n >= 2 && indices != nullptr) Remap(indices, n, map);

  const double size = static_cast<double>(c * m + kIndexBytes[n] + (n >= 7 ? 1 : 0) +
                                          (n == 1 ? 2 : 1));
  const bool fourBit = m > 0 && size > budget;
  if (fourBit) {
    hitMask = 0;
    m = 0;
  }

  // Palette entries in map order.
  uint32_t ordered[8];
  for (int32_t i = 0; i < n; ++i) ordered[map[i]] = colours[i];

  uint8_t *p = out;
  if (fourBit) {
    *p++ = static_cast<uint8_t>(8 * n + 7);
  } else {
    if (n >= 7) *p++ = 0x07;
    *p++ = static_cast<uint8_t>((n & 7) + 8 * hitMask);
  }
  if (n >= 2) {
    static const uint8_t kZero[64] = {};
    p = PackIndices(p, n, indices != nullptr ? indices : kZero);
  }
  if (fourBit) {
    const LevelTable &t = Levels();
    NibbleWriter nib(p);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t k = 0; k < c; ++k) nib.put(t.level[LumvexByte(ordered[i], k)]);
    }
    // An odd count of levels: the last byte's low nibble is the level of
    // the last colour's next byte.
    if (nib.odd()) nib.put(t.level[LumvexByte(ordered[n - 1], c)]);
    p += nib.bytes();
  } else {
    const int32_t hits = n - m;
    p = PutColours(p, ordered + hits, m, c);
    if (n == 1 && hits == 1) *p++ = 1;

    // Cache update: the missed colours fill the slots that were not hit.
    int32_t placed = 0;
    int32_t j = hits;
    for (int k = 0; k < 4 && j < n && hits + placed < 4; ++k) {
      if (hitMask & (1u << k)) continue;
      st.cache[k] = (st.cache[k] & ~present) | (ordered[j] & present);
      ++j;
      ++placed;
    }
  }
  return static_cast<int32_t>(p - out);
}

int32_t LumvexCodeRaw4Bit(const uint32_t block[64], int32_t mode, uint8_t *out,
                          bool *runOpen) {
  if (mode != 2 && mode != 4) return -1;
  *runOpen = false;
  const int32_t c = LumvexComponents();
  if (mode == 2) {
    out[0] = 0x7F;
    PutPixels(out + 1, block, c);
    return 1 + 64 * c;
  }
  out[0] = 0x57;
  PutPixelLevels(out + 1, block, c, Levels());
  return 1 + 32 * c;
}

int32_t LumvexCodeQuadColors(const uint32_t colours[4], double /*budget*/,
                             uint8_t *out, bool *runOpen, bool fourBit) {
  *runOpen = false;
  const int32_t c = LumvexComponents();
  uint8_t *p = out;
  if (fourBit) {
    *p++ = 0x5F;
    return 1 + PutCoarseLevels(p, colours, 4);
  }
  *p++ = 0x67;
  return static_cast<int32_t>(PutColours(p, colours, 4, c) - out);
}

int32_t LumvexCodeMode64(const uint32_t cells[16], double /*budget*/,
                         uint8_t *out, bool *runOpen, bool fourBit) {
  *runOpen = false;
  const int32_t c = LumvexComponents();
  uint8_t *p = out;
  if (fourBit) {
    *p++ = 0x6F;
    return 1 + PutCoarseLevels(p, cells, 16);
  }
  *p++ = 0x77;
  return static_cast<int32_t>(PutColours(p, cells, 16, c) - out);
}

void LumvexRemapIndices(uint8_t indices[64], int32_t n, const uint8_t map[8]) {
  Remap(indices, n, map);
}

namespace {
// Component sums of the 4 values of a and of b in 16-bit lanes: lanes 0-3
// those of the first and third values, 4-7 those of the second and fourth.
inline __m128i PairSums(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero)),
                       _mm_add_epi16(_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero)));
}
}  // namespace

void LumvexQuadMeans(const uint32_t block[64], uint32_t colours[4]) {
  // Result order Q0, Q2, Q1, Q3: top left, top right, bottom left, bottom
  // right. A component's sum of 16 bytes stays below 4096: exact in 16 bits.
  // Each quadrant's sums are two half-sums (lanes 0-3 and 4-7); two
  // quadrants' halves are added in one step, all four rounded at once.
  static constexpr int kOrder[4] = {0, 2, 1, 3};
  __m128i s[4];
  for (int q = 0; q < 4; ++q) {
    const __m128i *p = reinterpret_cast<const __m128i *>(block + 16 * kOrder[q]);
    s[q] = _mm_add_epi16(PairSums(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                         PairSums(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
  }
  const __m128i round = _mm_set1_epi16(8);
  const __m128i a = _mm_add_epi16(_mm_unpacklo_epi64(s[0], s[1]), _mm_unpackhi_epi64(s[0], s[1]));
  const __m128i b = _mm_add_epi16(_mm_unpacklo_epi64(s[2], s[3]), _mm_unpackhi_epi64(s[2], s[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(colours),
                   _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(a, round), 4),
                                    _mm_srli_epi16(_mm_add_epi16(b, round), 4)));
}

void LumvexCellMeans(const uint32_t block[64], uint32_t cells[16]) {
  // A row of a half is one vector of 4 values; a cell is two neighbouring
  // values of two rows, and both columns of a cell lie in the same half.
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(2);
  const __m128i *src = reinterpret_cast<const __m128i *>(block);
  for (int i = 0; i < 4; ++i) {
    for (int half = 0; half < 2; ++half) {
      const __m128i a = _mm_loadu_si128(src + 8 * half + 2 * i);
      const __m128i b = _mm_loadu_si128(src + 8 * half + 2 * i + 1);
      // lo: values 0 and 1 of both rows (cell 0), hi: values 2 and 3.
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      __m128i s = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
      s = _mm_srli_epi16(_mm_add_epi16(s, round), 2);
      _mm_storel_epi64(reinterpret_cast<__m128i *>(cells + 4 * i + 2 * half),
                       _mm_packus_epi16(s, s));
    }
  }
}
