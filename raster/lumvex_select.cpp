// Lumvex mode choice and rate control: derives the palette limits from the
// running budget, measures the block and walks the tests that pick its mode.
#include <cstdio>

#include "raster/lumvex_block.h"

namespace {

// Thresholds by component class (3, 4, 1 components); a block's budget is
// compared with them.
constexpr double kT[3][26] = {
    {13, 7, 12, 19, 23, 31, 32, 36, 37, 12, 15, 20, 15,
     21, 32, 15, 23, 29, 38, 41, 47, 50, 3, 4, 49, 25},
    {17, 9, 13, 20, 25, 33, 35, 39, 41, 13, 17, 24, 17,
     25, 40, 17, 26, 33, 43, 47, 54, 58, 3, 5, 65, 33},
    {5, 3, 10, 16, 19, 26, 26, 29, 29, 10, 11, 12, 11,
     13, 16, 11, 17, 21, 28, 29, 33, 34, 2, 2, 17, 9},
};

constexpr double kRawSize[3] = {193, 257, 65};
constexpr double kFourBitSize[3] = {97, 129, 33};

// The budget's comparisons with the thresholds, as bits, and the two
// palette limits the budget allows (before the colour limit).
constexpr uint32_t kBelowT0 = 1u << 0;
constexpr uint32_t kBelowT1 = 1u << 1;
constexpr uint32_t kBelowT9 = 1u << 2;
constexpr uint32_t kBelowT10 = 1u << 3;
constexpr uint32_t kBelowT11 = 1u << 4;
constexpr uint32_t kBelowT12 = 1u << 5;
constexpr uint32_t kBelowT13Less1 = 1u << 6;  // B < T[13] - 1.0
constexpr uint32_t kBelowT13 = 1u << 7;
constexpr uint32_t kAtLeastT13 = 1u << 8;  // B >= T[13]; not the complement: a NaN is neither
constexpr uint32_t kBelowT14 = 1u << 9;
constexpr uint32_t kBelowT24 = 1u << 10;
constexpr uint32_t kAboveT24 = 1u << 11;
constexpr uint32_t kAboveT25 = 1u << 12;
constexpr uint32_t kNearT11 = 1u << 13;  // B - 1.0 >= T[11]
constexpr uint32_t kNearT14 = 1u << 14;  // B - 1.0 >= T[14]
// 4 bits: L16 from T[2..8] and T[22].
constexpr int kCoarseShift = 16;
// 4 bits: L1 from T[15..21] and T[23]; also L16 with the alternative field,
// which reads the same thresholds.
constexpr int kExactShift = 20;

// Every threshold the budget meets is a whole number from 2 to 66 (T[i],
// T[i] - 1.0, and T[i] + 1.0 where B - 1.0 is compared: from 1 up the
// subtraction is exact), so every comparison comes out the same for all
// budgets in one of these classes: not above 1, each whole number v, each
// open interval (v, v + 1), at least 67; and a NaN, for which all are
// false. The key numbers them: 0 for a NaN, else 2v or 2v + 1 for the
// budget clamped to [1, 67].
constexpr int kKeys = 135;

constexpr bool ThresholdsAreWhole2To65() {
  for (const auto &row : kT) {
    for (double t : row) {
      if (t != static_cast<double>(static_cast<int>(t)) || t < 2.0 || t > 65.0) return false;
    }
  }
  return true;
}
static_assert(ThresholdsAreWhole2To65(), "the budget key assumes whole thresholds 2 to 65");

inline int BudgetKey(double b) {
  if (b != b) return 0;
  const double c = b < 1.0 ? 1.0 : (b > 67.0 ? 67.0 : b);
  const int v = static_cast<int>(c);
  return 2 * v + (static_cast<double>(v) != c ? 1 : 0);
}

// The first m from 8 down to 2 with B > T[j + m], else 1 when B > T[one].
constexpr int32_t LimitOf(double b, const double *t, int j, int one) {
  for (int m = 8; m >= 2; --m) {
    if (b > t[j + m]) return m;
  }
  return b > t[one] ? 1 : 0;
}

// The bits of each key, worked out by the comparisons themselves on one
// budget of its class.
struct BudgetTable {
  uint32_t bits[3][kKeys];
  constexpr BudgetTable() : bits() {
    for (int k = 0; k < 3; ++k) {
      const double *t = kT[k];
      for (int key = 2; key < kKeys; ++key) {
        const double b = key / 2 + (key % 2 ? 0.5 : 0.0);
        uint32_t f = 0;
        if (b < t[0]) f |= kBelowT0;
        if (b < t[1]) f |= kBelowT1;
        if (b < t[9]) f |= kBelowT9;
        if (b < t[10]) f |= kBelowT10;
        if (b < t[11]) f |= kBelowT11;
        if (b < t[12]) f |= kBelowT12;
        if (b < t[13] - 1.0) f |= kBelowT13Less1;
        if (b < t[13]) f |= kBelowT13;
        if (b >= t[13]) f |= kAtLeastT13;
        if (b < t[14]) f |= kBelowT14;
        if (b < t[24]) f |= kBelowT24;
        if (b > t[24]) f |= kAboveT24;
        if (b > t[25]) f |= kAboveT25;
        if (b - 1.0 >= t[11]) f |= kNearT11;
        if (b - 1.0 >= t[14]) f |= kNearT14;
        f |= static_cast<uint32_t>(LimitOf(b, t, 0, 22)) << kCoarseShift;
        f |= static_cast<uint32_t>(LimitOf(b, t, 13, 23)) << kExactShift;
        bits[k][key] = f;
      }
    }
  }
};
constexpr BudgetTable kBudgetBits;

// Sets the component class and the presence masks; false (and the message)
// for an unsupported count.
inline bool SetClass(LumvexCoderState &st, int32_t components) {
  switch (components) {
    case 3:
      st.componentClass = 0;
      st.mask12 = 0xFF;
      st.mask3 = 0;
      return true;
    case 4:
      st.componentClass = 1;
      st.mask12 = 0xFF;
      st.mask3 = 0xFF;
      return true;
    case 1:
      st.componentClass = 2;
      st.mask12 = 0;
      st.mask3 = 0;
      return true;
    default:
      std::fputs("Only 1, 3 or 4 colors supported\n", stdout);
      return false;
  }
}

// L16 and L1 from the budget's bits.
inline void SetLimits(LumvexCoderState &st, const LumvexBlockParams *params, uint32_t bits) {
  const uint8_t modes = params->allowedModes;
  const int32_t limit = params->colourLimit;
  const int32_t exact = static_cast<int32_t>((bits >> kExactShift) & 0xF);
  st.coarseLimit = 0;
  if ((modes & kLumvexCoarse) && limit > 1) {
    if (params->fixed) {
      st.coarseLimit = 8;
    } else {
      const int32_t l =
          params->alternative ? exact : static_cast<int32_t>((bits >> kCoarseShift) & 0xF);
      st.coarseLimit = l < limit ? l : limit;
    }
  }
  st.exactLimit = 0;
  if ((modes & kLumvexExact) && limit >= 2) {
    st.exactLimit = params->fixed ? 8 : (exact < limit ? exact : limit);
  }
}

inline int32_t RawOrFourBit(const LumvexBlockParams *params, double budget, int k) {
  const uint8_t modes = params->allowedModes;
  if ((modes & kLumvexRaw) &&
      (params->fixed ||
       budget > kRawSize[k] + ((modes & kLumvexFourBit) ? 1000.0 : 0.0))) {
    return 2;
  }
  if ((modes & kLumvexFourBit) && (params->fixed || budget > kFourBitSize[k])) {
    return 4;
  }
  return 0;
}

inline int32_t WriteBlock(LumvexCoderState &st, const uint32_t block[64], double budget,
                          uint8_t *out, bool *runOpen, uint8_t mode, bool fourBitPairs,
                          bool nearCheck, bool fourBitQuad, bool fourBitCells) {
  switch (mode) {
    case kLumvexExact:
      return LumvexCodePalette(st.exactCount, st.exactColours, st.exactIndices,
                               budget, out, runOpen);
    case kLumvexFlat:
      return LumvexCodePalette(1, &st.middle, nullptr, budget, out, runOpen);
    case kLumvexCoarse:
      return LumvexCodePalette(st.coarseCount, st.coarseColours,
                               st.coarseIndices, budget, out, runOpen);
    case kLumvexRaw:
    case kLumvexFourBit:
      return LumvexCodeRaw4Bit(block, mode, out, runOpen);
    case kLumvexQuad:
      return LumvexCodeQuadColors(st.quad, budget, out, runOpen, fourBitQuad);
    case kLumvexCells:
      return LumvexCodeMode64(st.cells, budget, out, runOpen, fourBitCells);
    case kLumvexTwoColour:
      return LumvexCodeMode128(st.layout, budget, st.selectors, out, runOpen,
                               st.pairs, fourBitPairs, nearCheck);
    default:
      std::fputs("Fatal Mode Selection Error\n", stdout);
      return -1;
  }
}

}  // namespace

bool LumvexSetupBlock(int32_t components, const LumvexBlockParams *params,
                      double budget) {
  LumvexCoderState &st = g_lumvexState;
  if (!SetClass(st, components)) return false;
  SetLimits(st, params, kBudgetBits.bits[st.componentClass][BudgetKey(budget)]);
  return true;
}

int32_t LumvexRawOrFourBit(const LumvexBlockParams *params, double budget) {
  return RawOrFourBit(params, budget, g_lumvexState.componentClass);
}

int32_t LumvexSelectMode(const uint32_t block[64], double budget, uint8_t *out,
                         bool *runOpen, uint8_t mode, bool fourBitPairs,
                         bool nearCheck, bool fourBitQuad, bool fourBitCells) {
  return WriteBlock(g_lumvexState, block, budget, out, runOpen, mode, fourBitPairs,
                    nearCheck, fourBitQuad, fourBitCells);
}

namespace {

// The flags of the two-colour form from the state's layout and ranges and
// the budget (without the fixed field); each is left as it starts where the
// budget or the field leaves it open.
inline void PairFlags(const LumvexCoderState &st, const LumvexBlockParams *params,
                      uint32_t bits, double b, bool alt, bool &fourBitPairs,
                      bool &nearCheck) {
  const int32_t s = st.layout;
  const int32_t *R = st.ranges;
  if (!alt) {
    switch (s) {
      case 8: fourBitPairs = (bits & kBelowT12) != 0; break;
      case 4: fourBitPairs = (bits & kBelowT13Less1) != 0; break;
      case 6: fourBitPairs = (bits & kBelowT13) != 0; break;
      default: fourBitPairs = (bits & kBelowT14) != 0; break;
    }
  }
  if (!params->noNearCheck && b < 5000.0) {
    switch (s) {
      case 8:
        nearCheck = R[8] < 36;
        break;
      case 4:
        if (fourBitPairs || (bits & kAtLeastT13)) nearCheck = R[4] < 36 || R[5] < 36;
        break;
      case 6:
        nearCheck = R[6] < 36 || R[7] < 36;
        break;
      default:
        if (bits & (fourBitPairs ? kNearT11 : kNearT14)) {
          nearCheck = R[0] < 36 || R[1] < 36 || R[2] < 36 || R[3] < 36;
        }
        break;
    }
  }
}

// A forced block: the writer reads whatever the state holds; the palette
// counts become the colour limit, bounded to what the state's tables hold.
// The flags start set (the 4-bit ones unless the alternative field is) and
// are worked out as for any block unless the field fixed is set.
int32_t EncodeForced(LumvexCoderState &st, const uint32_t block[64],
                     const LumvexBlockParams *params, double b, uint32_t bits, uint8_t *out,
                     bool *runOpen) {
  const bool alt = params->alternative != 0;
  const int32_t lim = params->colourLimit;
  st.exactCount = lim < 1 ? 1 : (lim > 8 ? 8 : lim);
  st.coarseCount = st.exactCount;
  bool fourBitQuad = !alt, fourBitCells = !alt, fourBitPairs = !alt;
  bool nearCheck = !params->noNearCheck;
  if (st.layout != 0 && st.layout != 4 && st.layout != 6 && st.layout != 8) {
    st.layout = 8;
  }
  if (!params->fixed) {
    PairFlags(st, params, bits, b, alt, fourBitPairs, nearCheck);
    fourBitQuad = !alt && (bits & kBelowT0);
    fourBitCells = !alt && (bits & kBelowT24);
  }
  return WriteBlock(st, block, b, out, runOpen, params->allowedModes, fourBitPairs, nearCheck,
                    fourBitQuad, fourBitCells);
}

}  // namespace

int32_t LumvexEncodeBlock(const uint32_t block[64],
                          const LumvexBlockParams *params, double budget,
                          uint8_t *out, bool *runOpen, int32_t components) {
  LumvexCoderState &st = g_lumvexState;
  if (!SetClass(st, components)) return -1;
  const double b = budget;
  // Every comparison of the budget with a threshold below is a bit of this.
  const uint32_t bits = kBudgetBits.bits[st.componentClass][BudgetKey(b)];
  SetLimits(st, params, bits);
  const int32_t x = RawOrFourBit(params, b, st.componentClass);
  st.rawOrFourBit = x;
  if (params->forced) return EncodeForced(st, block, params, b, bits, out, runOpen);

  const uint8_t modes = params->allowedModes;
  const bool fixed = params->fixed != 0;
  const bool alt = params->alternative != 0;
  // B < T[12] with the alternative field, else B < T[9].
  const uint32_t belowFlatBar = alt ? kBelowT12 : kBelowT9;
  const int32_t *R = st.ranges;
  // Each mode is written as soon as it is chosen, with the flags of its
  // form: those of the other forms do not matter, and with the fixed field
  // all keep their starting value, false.

  // Exact palette.
  st.exactCount = 0;
  if (st.exactLimit > 0) {
    st.exactCount = LumvexMaskedPaletteBlock(block, st.exactLimit,
                                             st.exactColours, st.exactIndices, 0);
    if (st.exactCount > 0) {
      return LumvexCodePalette(st.exactCount, st.exactColours, st.exactIndices, b, out,
                               runOpen);
    }
  }
  if (x != 0 && fixed) return LumvexCodeRaw4Bit(block, x, out, runOpen);

  // Region statistics and the middle colour.
  LumvexRegionStats(block, st.minPixel, st.maxPixel, st.ranges,
                    st.rangeComponents);
  st.middle = LumvexMiddleColour(block, st.minPixel, st.maxPixel);

  // Layout estimate.
  int32_t s0;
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
      s0 = R[4] + R[5] > R[6] + R[7] ? 6 : 4;
    }
  }
  st.layoutEstimate = s0;
  int32_t s = s0;
  int quadsOver96 = 0;
  for (int i = 0; i < 4; ++i) quadsOver96 += R[i] > 96 ? 1 : 0;
  if (!fixed) {
    const int32_t split = R[4] + R[5] > R[6] + R[7] ? 6 : 4;
    const bool smooth =
        alt || (quadsOver96 < 3 && !((s0 == 4 || s0 == 6) && R[8] > 96));
    if (smooth) {
      if (bits & kBelowT13Less1) {
        s = 8;
      } else if (s0 != 8 && (bits & kBelowT13)) {
        s = 4;
      } else if (s0 == 0 && (bits & kBelowT14)) {
        s = split;
      }
    } else {
      if (bits & kBelowT10) {
        s = 8;
      } else if (s0 == 0 && (bits & kBelowT11)) {
        s = split;
      }
    }
  }
  st.layout = s;

  // The walk of tests. Flat first: a block of a narrow range, or (unless
  // fixed) a budget below the flat bar, which with quadrant colours allowed
  // is T[0] or T[1].
  st.edge = 0;
  if ((modes & kLumvexFlat) &&
      (R[8] < 6 ||
       (!fixed && (bits & ((modes & kLumvexQuad) ? (alt ? kBelowT0 : kBelowT1) : belowFlatBar))))) {
    return LumvexCodePalette(1, &st.middle, nullptr, b, out, runOpen);
  }
  // Every block that is not flat by now is measured for its edge strength
  // before the quadrant test (or the palette test when quadrants are not
  // allowed).
  st.edge = LumvexEdgeStrength(block, 8, 8);
  const int32_t E = st.edge;

  if (modes & kLumvexQuad) {
    if ((!fixed && (bits & belowFlatBar)) || (s0 == 0 && E < 18) ||
        ((s0 == 4 || s0 == 6) && E < 12) || E < 6) {
      LumvexQuadMeans(block, st.quad);
      return LumvexCodeQuadColors(st.quad, b, out, runOpen,
                                  !fixed && !alt && (bits & kBelowT0));
    }
  }

  st.coarseCount = 0;
  // The coarse palette serves only blocks of a wide range: the cheap test
  // comes first.
  if (st.coarseLimit > 0 && R[8] > 96) {
    st.coarseCount = LumvexRangePaletteBlock(block, st.coarseLimit,
                                             st.coarseColours,
                                             st.coarseIndices, 4);
    if (st.coarseCount > 0) {
      return LumvexCodePalette(st.coarseCount, st.coarseColours, st.coarseIndices, b, out,
                               runOpen);
    }
  }

  if ((modes & kLumvexFlat) && !fixed && (bits & belowFlatBar) && R[8] < 16) {
    return LumvexCodePalette(1, &st.middle, nullptr, b, out, runOpen);
  }

  bool allOver96 = true, allOver144 = true;
  for (int i = 0; i < 4; ++i) {
    allOver96 = allOver96 && R[i] > 96;
    allOver144 = allOver144 && R[i] > 144;
  }
  if (!((modes & kLumvexTwoColour) && quadsOver96 >= 3 && E > 96)) {
    if (x != 0 && R[8] > 96) return LumvexCodeRaw4Bit(block, x, out, runOpen);
    if ((modes & kLumvexCells) &&
        ((allOver96 && E < 32 && (fixed || (bits & kAboveT24))) ||
         (allOver144 && E < 48 && (fixed || (bits & (alt ? kAboveT24 : kAboveT25)))))) {
      LumvexCellMeans(block, st.cells);
      return LumvexCodeMode64(st.cells, b, out, runOpen,
                              !fixed && !alt && (bits & kBelowT24));
    }
    if (!(modes & kLumvexTwoColour)) {
      std::fputs("Fatal error: could not select mode\n", stdout);
      return -1;
    }
  }
  LumvexPrepTwoColour(block, s, st.rangeComponents, st.minPixel,
                      st.maxPixel, st.selectors, st.pairs);
  bool fourBitPairs = false, nearCheck = false;
  if (!fixed) PairFlags(st, params, bits, b, alt, fourBitPairs, nearCheck);
  return LumvexCodeMode128(st.layout, b, st.selectors, out, runOpen, st.pairs, fourBitPairs,
                           nearCheck);
}
