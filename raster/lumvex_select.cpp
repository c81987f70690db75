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

double T(int i) { return kT[g_lumvexState.componentClass][i]; }

}  // namespace

bool LumvexSetupBlock(int32_t components, const LumvexBlockParams *params,
                      double budget) {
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
      st.coarseLimit = 8;
    } else {
      const int j = params->alternative ? 13 : 0;
      int32_t l = 0;
      for (int m = 8; m >= 2; --m) {
        if (b > T(j + m)) {
          l = m;
          break;
        }
      }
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

int32_t LumvexRawOrFourBit(const LumvexBlockParams *params, double budget) {
  const int k = g_lumvexState.componentClass;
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

int32_t LumvexSelectMode(const uint32_t block[64], double budget, uint8_t *out,
                         bool *runOpen, uint8_t mode, bool fourBitPairs,
                         bool nearCheck, bool fourBitQuad, bool fourBitCells) {
  LumvexCoderState &st = g_lumvexState;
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

int32_t LumvexEncodeBlock(const uint32_t block[64],
                          const LumvexBlockParams *params, double budget,
                          uint8_t *out, bool *runOpen, int32_t components) {
  LumvexCoderState &st = g_lumvexState;
  if (!LumvexSetupBlock(components, params, budget)) return -1;
  const double b = budget;
  const uint8_t modes = params->allowedModes;
  const bool fixed = params->fixed != 0;
  const bool alt = params->alternative != 0;
  const int32_t x = LumvexRawOrFourBit(params, budget);
  st.rawOrFourBit = x;
  const int32_t *R = st.ranges;

  uint8_t mode = 0;
  bool fourBitPairs = false, nearCheck = false;
  bool fourBitQuad = false, fourBitCells = false;

  // Step common to every path: the flags of the chosen mode's form (with
  // the fixed field they keep their starting values), then the writer.
  auto finish = [&](uint8_t chosenMode) -> int32_t {
    const int32_t s = st.layout;
    const int32_t *R = st.ranges;
    if (!fixed) {
      if (!alt) {
        switch (s) {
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
            if (fourBitPairs || b >= T(13)) nearCheck = R[4] < 36 || R[5] < 36;
            break;
          case 6:
            nearCheck = R[6] < 36 || R[7] < 36;
            break;
          default:
            if (b - 1.0 >= (fourBitPairs ? T(11) : T(14))) {
              nearCheck = R[0] < 36 || R[1] < 36 || R[2] < 36 || R[3] < 36;
            }
            break;
        }
      }
      fourBitQuad = !alt && b < T(0);
      fourBitCells = !alt && b < T(24);
    }
    return LumvexSelectMode(block, b, out, runOpen, chosenMode, fourBitPairs,
                            nearCheck, fourBitQuad, fourBitCells);
  };

  if (params->forced) {
    // The writer reads whatever the state holds; the palette counts become
    // the colour limit, bounded to what the state's tables hold.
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

  // Exact palette.
  st.exactCount = 0;
  if (st.exactLimit > 0) {
    st.exactCount = LumvexMaskedPaletteBlock(block, st.exactLimit,
                                             st.exactColours, st.exactIndices, 0);
    if (st.exactCount > 0) {
      return finish(kLumvexExact);
    }
  }
  if (x != 0 && fixed) {
    return finish(static_cast<uint8_t>(x));
  }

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
  st.layout = s;

  // The walk of tests; `chosen` ends it.
  bool chosen = false;
  st.edge = 0;
  if (modes & kLumvexFlat) {
    if (R[8] < 6) {
      mode = kLumvexFlat;
      chosen = true;
    } else if (!fixed && (modes & kLumvexQuad)) {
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
  // Every block that is not flat by now is measured for its edge strength
  // before the quadrant test (or the palette test when quadrants are not
  // allowed).
  if (!chosen) st.edge = LumvexEdgeStrength(block, 8, 8);
  const int32_t E = st.edge;

  if (!chosen && (modes & kLumvexQuad)) {
    if ((!fixed && b < T(alt ? 12 : 9)) || (s0 == 0 && E < 18) ||
        ((s0 == 4 || s0 == 6) && E < 12) || E < 6) {
      LumvexQuadMeans(block, st.quad);
      mode = kLumvexQuad;
      chosen = true;
    }
  }

  if (!chosen) {
    st.coarseCount = 0;
    // The coarse palette serves only blocks of a wide range: the cheap test
    // comes first.
    if (st.coarseLimit > 0 && R[8] > 96) {
      st.coarseCount = LumvexRangePaletteBlock(block, st.coarseLimit,
                                               st.coarseColours,
                                               st.coarseIndices, 4);
      if (st.coarseCount > 0) {
        mode = kLumvexCoarse;
        chosen = true;
      }
    }
  }

  if (!chosen && (modes & kLumvexFlat) && !fixed && b < T(alt ? 12 : 9) &&
      R[8] < 16) {
    mode = kLumvexFlat;
    chosen = true;
  }

  if (!chosen) {
    bool allOver96 = true, allOver144 = true;
    for (int i = 0; i < 4; ++i) {
      allOver96 = allOver96 && R[i] > 96;
      allOver144 = allOver144 && R[i] > 144;
    }
    if ((modes & kLumvexTwoColour) && quadsOver96 >= 3 && E > 96) {
      mode = kLumvexTwoColour;
    } else if (x != 0 && R[8] > 96) {
      mode = static_cast<uint8_t>(x);
    } else if ((modes & kLumvexCells) &&
               ((allOver96 && E < 32 && (fixed || b > T(24))) ||
                (allOver144 && E < 48 && (fixed || b > T(alt ? 24 : 25))))) {
      LumvexCellMeans(block, st.cells);
      mode = kLumvexCells;
    } else if (modes & kLumvexTwoColour) {
      mode = kLumvexTwoColour;
    } else {
      std::fputs("Fatal error: could not select mode\n", stdout);
      return -1;
    }
    if (mode == kLumvexTwoColour) {
      LumvexPrepTwoColour(block, s, st.rangeComponents, st.minPixel,
                          st.maxPixel, st.selectors, st.pairs);
    }
  }

  return finish(mode);
}
