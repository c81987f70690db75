// The block coder's faster analysis routines against their plain forms
// (tests/support/lumvex_plain), over random blocks of every kind the coder
// meets: flat, a few colours, colours that differ only in their low bits,
// gradients and noise, for 1, 3 and 4 components. Every output the plain
// form writes must be the same, including the partial writes of a palette
// that overflows its limit. And the run shortcut of the driver: a block of
// the open run's colour is coded as the encoder codes it, whatever the
// budget and the count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "raster/lumvex_block.h"
#include "support/lumvex_plain.h"

namespace {

using lumvextest::PlainMaskedPalette;
using lumvextest::PlainRangePalette;
using lumvextest::PlainRegionStats;
using lumvextest::PlainSplitTwo;
using lumvextest::PlainCellMeans;
using lumvextest::PlainCodeMode128;
using lumvextest::PlainPrepTwoColour;
using lumvextest::PlainFillBlock;
using lumvextest::PlainQuadMeans;
using lumvextest::PlainRemapIndices;

const LumvexBlockParams kDriver = {0xFF, 8, 0, 0, 0, 0};

// Random blocks of several kinds, deterministic per seed.
struct BlockSource {
  std::mt19937 rng;
  explicit BlockSource(uint32_t seed) : rng(seed) {}
  uint32_t Word() { return static_cast<uint32_t>(rng()); }
  void Make(int kind, uint32_t block[64]) {
    switch (kind) {
      case 0: {  // flat, byte 3 free
        const uint32_t c = Word();
        for (int i = 0; i < 64; ++i) block[i] = (c & 0x00FFFFFF) | (Word() & 0xFF000000);
        break;
      }
      case 1: {  // a few colours, in runs and scattered
        uint32_t pal[12];
        const int k = 1 + static_cast<int>(Word() % 12);
        for (int i = 0; i < k; ++i) pal[i] = Word();
        uint32_t cur = pal[0];
        for (int i = 0; i < 64; ++i) {
          if (Word() % 3 == 0) cur = pal[Word() % k];
          block[i] = cur;
        }
        break;
      }
      case 2: {  // colours that differ in their low bits only
        const uint32_t base = Word() & 0xF0F0F0F0u;
        for (int i = 0; i < 64; ++i) block[i] = base | (Word() & 0x0F0F0F0Fu & (Word() | Word()));
        break;
      }
      case 3: {  // a gradient with grain
        const int a = static_cast<int>(Word() % 200), step = static_cast<int>(Word() % 9);
        for (int i = 0; i < 64; ++i) {
          uint32_t v = 0;
          for (int c = 0; c < 4; ++c) {
            int b = a + step * (i % 8) + c * 11 + static_cast<int>(Word() % 5);
            v |= static_cast<uint32_t>(b & 0xFF) << (8 * c);
          }
          block[i] = v;
        }
        break;
      }
      case 4: {  // two colours, a sharp edge
        const uint32_t x = Word(), y = Word();
        const int cut = static_cast<int>(Word() % 64);
        for (int i = 0; i < 64; ++i) block[i] = (i * 37 % 64) < cut ? x : y;
        break;
      }
      default:  // noise
        for (int i = 0; i < 64; ++i) block[i] = Word();
        break;
    }
  }
};

constexpr int kKinds = 6;
constexpr int kComponents[] = {3, 4, 1};

TEST(LumvexFast, PalettesMatchThePlainScan) {
  BlockSource src(11);
  for (int comps : kComponents) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    for (int round = 0; round < 3000; ++round) {
      uint32_t block[64];
      src.Make(round % kKinds, block);
      const int32_t limit = 1 + static_cast<int32_t>(src.Word() % 9);
      const int32_t level = static_cast<int32_t>(src.Word() % 8);
      // 64 values take the vector form; other counts the scan.
      const int32_t counts[] = {64, 1 + static_cast<int32_t>(src.Word() % 63)};
      for (int32_t count : counts) {
        const uint8_t junk = static_cast<uint8_t>(src.Word());
        uint32_t c1[9], c2[9], mx1[9], mx2[9], mn1[9], mn2[9];
        uint8_t i1[64], i2[64];
        for (int i = 0; i < 9; ++i) c1[i] = c2[i] = mx1[i] = mx2[i] = mn1[i] = mn2[i] = src.Word();
        std::memset(i1, junk, 64);
        std::memset(i2, junk, 64);
        ASSERT_EQ(LumvexMaskedPalette(block, count, limit, level, c1, i1),
                  PlainMaskedPalette(block, count, limit, level, c2, i2))
            << "comps " << comps << " round " << round << " count " << count;
        ASSERT_EQ(0, std::memcmp(c1, c2, sizeof c1)) << "round " << round;
        ASSERT_EQ(0, std::memcmp(i1, i2, sizeof i1)) << "round " << round;

        std::memset(i1, junk, 64);
        std::memset(i2, junk, 64);
        ASSERT_EQ(LumvexRangePalette(block, count, limit, level, mx1, mn1, i1),
                  PlainRangePalette(block, count, limit, level, mx2, mn2, i2))
            << "comps " << comps << " round " << round << " count " << count;
        ASSERT_EQ(0, std::memcmp(mx1, mx2, sizeof mx1)) << "round " << round;
        ASSERT_EQ(0, std::memcmp(mn1, mn2, sizeof mn1)) << "round " << round;
        ASSERT_EQ(0, std::memcmp(i1, i2, sizeof i1)) << "round " << round;
      }
    }
  }
}

TEST(LumvexFast, RegionStatsAndSplitMatchThePlainForms) {
  BlockSource src(12);
  for (int comps : kComponents) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    for (int round = 0; round < 3000; ++round) {
      uint32_t block[64];
      src.Make(round % kKinds, block);
      uint8_t mn1[9][4], mx1[9][4], mn2[9][4], mx2[9][4];
      int32_t r1[9], r2[9], a1[9], a2[9];
      LumvexRegionStats(block, mn1, mx1, r1, a1);
      PlainRegionStats(block, mn2, mx2, r2, a2);
      ASSERT_EQ(0, std::memcmp(mn1, mn2, sizeof mn1)) << "round " << round;
      ASSERT_EQ(0, std::memcmp(mx1, mx2, sizeof mx1)) << "round " << round;
      ASSERT_EQ(0, std::memcmp(r1, r2, sizeof r1)) << "round " << round;
      ASSERT_EQ(0, std::memcmp(a1, a2, sizeof a1)) << "round " << round;

      // The split of each quadrant around two of the block's pixels, with
      // sums and counts that already hold something.
      for (int q = 0; q < 4; ++q) {
        const uint32_t *lo = &block[src.Word() % 64], *hi = &block[src.Word() % 64];
        const int32_t count = round % 5 == 0 ? 1 + static_cast<int32_t>(src.Word() % 16) : 16;
        uint8_t s1[16], s2[16];
        std::memset(s1, 0xCC, 16);
        std::memset(s2, 0xCC, 16);
        uint32_t sums1[2][4], sums2[2][4], n1[2], n2[2];
        for (int i = 0; i < 8; ++i) sums1[i / 4][i % 4] = sums2[i / 4][i % 4] = src.Word() % 5000;
        n1[0] = n2[0] = src.Word() % 40;
        n1[1] = n2[1] = src.Word() % 40;
        LumvexSplitTwo(block + 16 * q, s1, count, 0, lo, hi, sums1, n1);
        PlainSplitTwo(block + 16 * q, s2, count, 0, lo, hi, sums2, n2);
        ASSERT_EQ(0, std::memcmp(s1, s2, 16)) << "round " << round << " q " << q;
        ASSERT_EQ(0, std::memcmp(sums1, sums2, sizeof sums1)) << "round " << round;
        ASSERT_EQ(0, std::memcmp(n1, n2, sizeof n1)) << "round " << round;
      }
    }
  }
}

TEST(LumvexFast, MeansAndIndexRemapMatchThePlainForms) {
  BlockSource src(14);
  for (int round = 0; round < 6000; ++round) {
    uint32_t block[64];
    src.Make(round % kKinds, block);
    uint32_t q1[4], q2[4], c1[16], c2[16];
    LumvexQuadMeans(block, q1);
    PlainQuadMeans(block, q2);
    ASSERT_EQ(0, std::memcmp(q1, q2, sizeof q1)) << "round " << round;
    LumvexCellMeans(block, c1);
    PlainCellMeans(block, c2);
    ASSERT_EQ(0, std::memcmp(c1, c2, sizeof c1)) << "round " << round;

    // Indices mostly inside the palette, some outside it (read as entry 0).
    const int32_t n = 2 + static_cast<int32_t>(src.Word() % 7);
    uint8_t map[8], i1[64], i2[64];
    for (int e = 0; e < 8; ++e) map[e] = static_cast<uint8_t>(src.Word() % 8);
    for (int i = 0; i < 64; ++i) {
      const uint32_t w = src.Word();
      i1[i] = i2[i] = static_cast<uint8_t>(w % 16 == 0 ? w >> 8 : (w >> 8) % n);
    }
    LumvexRemapIndices(i1, n, map);
    PlainRemapIndices(i2, n, map);
    ASSERT_EQ(0, std::memcmp(i1, i2, 64)) << "round " << round << " n " << n;
  }
}

TEST(LumvexFast, TwoColourBlocksMatchThePlainForms) {
  // Every layout over the block's own region statistics, then the writer
  // in each of its forms, from the prepared selectors and from selector
  // bytes other than 0 and 1 (a forced block writes what the state holds).
  BlockSource src(16);
  for (int comps : kComponents) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    for (int round = 0; round < 3000; ++round) {
      uint32_t block[64];
      src.Make(round % kKinds, block);
      uint8_t mn[9][4], mx[9][4];
      int32_t ranges[9], comp[9];
      LumvexRegionStats(block, mn, mx, ranges, comp);
      const int32_t layout = static_cast<int32_t>(src.Word() % 5) * 2;  // 0, 2 (whole), 4, 6, 8
      uint8_t s1[64], s2[64];
      uint32_t p1[8], p2[8];
      std::memset(s1, 0xCC, 64);
      std::memset(s2, 0x33, 64);
      for (int i = 0; i < 8; ++i) p1[i] = p2[i] = src.Word();
      LumvexPrepTwoColour(block, layout, comp, mn, mx, s1, p1);
      PlainPrepTwoColour(block, layout, comp, mn, mx, s2, p2);
      ASSERT_EQ(0, std::memcmp(s1, s2, 64)) << "comps " << comps << " round " << round;
      ASSERT_EQ(0, std::memcmp(p1, p2, sizeof p1)) << "comps " << comps << " round " << round;
      if (round % 7 == 0) {
        for (int i = 0; i < 64; ++i) s1[i] = s2[i] = static_cast<uint8_t>(src.Word() % 5);
      }
      const bool fourBit = src.Word() % 2 != 0, nearCheck = src.Word() % 2 != 0;
      uint8_t o1[300], o2[300];
      std::memset(o1, 0x5A, sizeof o1);
      std::memset(o2, 0x5A, sizeof o2);
      bool r1 = true, r2 = true;
      const int32_t n1 = LumvexCodeMode128(layout, 16.0, s1, o1, &r1, p1, fourBit, nearCheck);
      const int32_t n2 = PlainCodeMode128(layout, 16.0, s2, o2, &r2, p2, fourBit, nearCheck);
      ASSERT_EQ(n1, n2) << "comps " << comps << " round " << round;
      ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1)) << "comps " << comps << " round " << round;
      ASSERT_EQ(0, std::memcmp(s1, s2, 64)) << "round " << round;
      ASSERT_EQ(0, std::memcmp(p1, p2, sizeof p1)) << "round " << round;
      ASSERT_EQ(r1, r2);
    }
  }
}

TEST(LumvexFast, BlockFillMatchesThePlainForm) {
  // A strip of 8 rows of random bytes with room after it, and every block
  // position, width left and height, for 1, 3 and 4 bytes a pixel.
  BlockSource src(15);
  for (uint32_t pix : {1u, 3u, 4u}) {
    for (uint32_t width : {1u, 3u, 4u, 5u, 8u, 9u, 16u, 21u}) {
      const uint32_t rowBytes = width * pix;
      std::vector<uint8_t> strip(8 * rowBytes + 3);
      for (auto &b : strip) b = static_cast<uint8_t>(src.Word());
      for (int32_t h = 1; h <= 8; ++h) {
        for (uint32_t x = 0; x < width; x += 8) {
          const int32_t avail = static_cast<int32_t>(width - x);
          uint32_t b1[64], b2[64];
          for (int i = 0; i < 64; ++i) b1[i] = b2[i] = src.Word();
          LumvexFillBlock(b1, strip.data() + x * pix, rowBytes, pix, avail, h);
          PlainFillBlock(b2, strip.data() + x * pix, rowBytes, pix, avail, h);
          ASSERT_EQ(0, std::memcmp(b1, b2, sizeof b1))
              << "pix " << pix << " width " << width << " x " << x << " h " << h;
        }
      }
    }
  }
}

TEST(LumvexFast, RunShortcutIsWhatTheEncoderWrites) {
  // A flat block opens a run; flat blocks of its colour (whatever their
  // fourth bytes) then go through the encoder at every budget, from counts
  // just below the roll-over: each must write exactly what LumvexExtendRun
  // writes.
  BlockSource src(13);
  int runs = 0;
  const double budgets[] = {-50.0, 0.0, 0.5, 3.0, 4.0, 4.5, 6.0, 16.0, 40.0, 200.0, 2000.0};
  for (int comps : kComponents) {
    for (double budget : budgets) {
      for (int startCount : {0, 200, 252, 253, 254}) {
        LumvexCacheInit();
        // The colours of the fresh cache: white, black and the two others.
        static constexpr uint32_t kCached[4] = {0xFFFFFFFFu, 0x00FFFFFFu, 0, 0xFF000000u};
        const uint32_t colour = kCached[src.Word() % 4];
        uint32_t block[64];
        for (int i = 0; i < 64; ++i) block[i] = colour;
        uint8_t a[4096] = {}, b[4096] = {};
        bool run = false;
        int32_t fill = LumvexEncodeBlock(block, &kDriver, 16.0, a, &run, comps);
        ASSERT_GT(fill, 0);
        ASSERT_TRUE(run);
        ++runs;
        a[fill - 1] = static_cast<uint8_t>(startCount);
        std::memcpy(b, a, static_cast<size_t>(fill));
        int32_t fillB = fill;
        for (int k = 0; k < 5; ++k) {
          for (int i = 0; i < 64; ++i) {
            block[i] = (colour & LumvexPresentMask()) | (src.Word() & ~LumvexPresentMask());
          }
          const int32_t n = LumvexEncodeBlock(block, &kDriver, budget, a + fill, &run, comps);
          ASSERT_TRUE(run);
          const int32_t m = LumvexExtendRun(b + fillB);
          ASSERT_EQ(n, m) << "comps " << comps << " budget " << budget;
          fill += n;
          fillB += m;
          ASSERT_EQ(0, std::memcmp(a, b, static_cast<size_t>(fill)))
              << "comps " << comps << " budget " << budget << " count " << startCount;
        }
      }
    }
  }
  EXPECT_EQ(runs, 3 * 11 * 5);
}

TEST(LumvexFast, TwoColourSidesOfOnePixelAndOfAllMatchThePlainForms) {
  // Blocks of one colour with k pixels of another, k from none to all, at
  // the extremes of the byte range: sides of a single pixel (the rounding
  // of a mean of one), empty sides and sums of 64 bytes of 255. Every
  // layout, then the writer in each form; the component classes change
  // back and forth, so the 4-bit levels must follow the current class.
  BlockSource src(17);
  const uint32_t colours[][2] = {{0x00000000u, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0x00FEFF01u},
                                 {0x80808080u, 0x7F7F7F7Fu}, {0x00FF00FFu, 0xFF00FF00u},
                                 {0x10204080u, 0x10214181u}};
  const int ks[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 48, 63, 64};
  for (int comps : {4, 1, 3, 4, 3}) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    for (const auto &pair : colours) {
      for (int k : ks) {
        for (int32_t layout : {0, 4, 6, 8}) {
          uint32_t block[64];
          for (int i = 0; i < 64; ++i) block[i] = pair[0];
          // The odd pixels in a scattered order, or one quadrant after
          // the other.
          const bool scattered = src.Word() % 2 != 0;
          for (int j = 0; j < k; ++j) block[scattered ? (j * 37) % 64 : j] = pair[1];
          if (src.Word() % 2 != 0) {
            for (auto &v : block) v = (v & 0x00FFFFFFu) | (src.Word() & 0xFF000000u);
          }
          uint8_t mn[9][4], mx[9][4];
          int32_t ranges[9], comp[9];
          LumvexRegionStats(block, mn, mx, ranges, comp);
          uint8_t s1[64], s2[64];
          uint32_t p1[8], p2[8];
          std::memset(s1, 0xCC, 64);
          std::memset(s2, 0x33, 64);
          for (int i = 0; i < 8; ++i) p1[i] = p2[i] = src.Word();
          LumvexPrepTwoColour(block, layout, comp, mn, mx, s1, p1);
          PlainPrepTwoColour(block, layout, comp, mn, mx, s2, p2);
          ASSERT_EQ(0, std::memcmp(s1, s2, 64)) << comps << " k " << k << " layout " << layout;
          ASSERT_EQ(0, std::memcmp(p1, p2, sizeof p1)) << comps << " k " << k << " layout " << layout;
          for (int form = 0; form < 4; ++form) {
            uint8_t t1[64], t2[64], o1[300], o2[300];
            uint32_t q1[8], q2[8];
            std::memcpy(t1, s1, 64), std::memcpy(t2, s2, 64);
            std::memcpy(q1, p1, sizeof q1), std::memcpy(q2, p2, sizeof q2);
            std::memset(o1, 0x5A, sizeof o1);
            std::memset(o2, 0x5A, sizeof o2);
            bool r1 = true, r2 = true;
            const bool fourBit = form & 1, nearCheck = form & 2;
            const int32_t n1 = LumvexCodeMode128(layout, 16.0, t1, o1, &r1, q1, fourBit, nearCheck);
            const int32_t n2 = PlainCodeMode128(layout, 16.0, t2, o2, &r2, q2, fourBit, nearCheck);
            ASSERT_EQ(n1, n2) << comps << " k " << k << " layout " << layout << " form " << form;
            ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1)) << comps << " k " << k << " form " << form;
            ASSERT_EQ(0, std::memcmp(t1, t2, 64));
            ASSERT_EQ(0, std::memcmp(q1, q2, sizeof q1));
            ASSERT_EQ(r1, r2);
          }
        }
      }
    }
  }
}

TEST(LumvexFast, EdgeStrengthAndMiddleColourMatchThePlainForms) {
  // Every corner size the generic form takes and the whole block, over the
  // block's own region statistics and over pixel numbers drawn at random
  // (the middle colour reads whatever pixels it is named).
  BlockSource src(17);
  for (int comps : kComponents) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    for (int round = 0; round < 3000; ++round) {
      uint32_t block[64];
      src.Make(round % kKinds, block);
      // Now and then one pixel stands out, where the pairs are scanned.
      if (round % 3 == 0) block[src.Word() % 64] ^= src.Word();
      ASSERT_EQ(LumvexEdgeStrength(block, 8, 8), lumvextest::PlainEdgeStrength(block, 8, 8))
          << "comps " << comps << " round " << round;
      const int32_t w = 1 + static_cast<int32_t>(src.Word() % 9);
      const int32_t h = 1 + static_cast<int32_t>(src.Word() % 9);
      ASSERT_EQ(LumvexEdgeStrength(block, w, h), lumvextest::PlainEdgeStrength(block, w, h))
          << "comps " << comps << " round " << round << " " << w << " x " << h;

      uint8_t mn[9][4], mx[9][4];
      int32_t ranges[9], comp[9];
      LumvexRegionStats(block, mn, mx, ranges, comp);
      ASSERT_EQ(LumvexMiddleColour(block, mn, mx), lumvextest::PlainMiddleColour(block, mn, mx))
          << "comps " << comps << " round " << round;
      for (int k = 0; k < 4; ++k) {
        mn[8][k] = static_cast<uint8_t>(src.Word() % 64);
        mx[8][k] = static_cast<uint8_t>(src.Word() % 64);
      }
      ASSERT_EQ(LumvexMiddleColour(block, mn, mx), lumvextest::PlainMiddleColour(block, mn, mx))
          << "comps " << comps << " round " << round;
    }
  }
}

TEST(LumvexFast, PaletteBlockFormsMatchThePlainScans) {
  // The block forms: indices cleared first, the range form's limit bounded
  // to 9 and its colours the rounded-down middles of the entries' ranges,
  // at every limit the selection asks for (and past it) and every level.
  BlockSource src(18);
  for (int comps : kComponents) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    for (int round = 0; round < 3000; ++round) {
      uint32_t block[64];
      src.Make(round % kKinds, block);
      const int32_t limit = static_cast<int32_t>(src.Word() % 13);
      const int32_t level = static_cast<int32_t>(src.Word() % 8);
      uint32_t c1[12], c2[12];
      uint8_t i1[64], i2[64];
      for (int i = 0; i < 12; ++i) c1[i] = c2[i] = src.Word();
      std::memset(i1, 0xA5, 64);
      std::memset(i2, 0, 64);
      ASSERT_EQ(LumvexMaskedPaletteBlock(block, limit, c1, i1, level),
                PlainMaskedPalette(block, 64, limit, level, c2, i2))
          << "comps " << comps << " round " << round;
      ASSERT_EQ(0, std::memcmp(c1, c2, sizeof c1)) << "round " << round;
      ASSERT_EQ(0, std::memcmp(i1, i2, 64)) << "round " << round;

      for (int i = 0; i < 12; ++i) c1[i] = c2[i] = src.Word();
      std::memset(i1, 0xA5, 64);
      std::memset(i2, 0, 64);
      uint32_t mx[9], mn[9];
      const int32_t n = LumvexRangePaletteBlock(block, limit, c1, i1, level);
      ASSERT_EQ(n, PlainRangePalette(block, 64, limit > 9 ? 9 : limit, level, mx, mn, i2))
          << "comps " << comps << " round " << round;
      for (int32_t e = 0; e < n; ++e) {
        uint32_t mid = 0;
        for (int k = 0; k < 4; ++k) {
          mid |= ((LumvexByte(mn[e], k) + LumvexByte(mx[e], k)) / 2) << (8 * k);
        }
        c2[e] = mid;
      }
      ASSERT_EQ(0, std::memcmp(c1, c2, sizeof c1)) << "round " << round;
      ASSERT_EQ(0, std::memcmp(i1, i2, 64)) << "round " << round;
    }
  }
}

}  // namespace
