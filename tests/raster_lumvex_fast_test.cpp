// The block coder's faster analysis routines against their plain forms
// (tests/support/lumvex_plain), over random blocks of every kind the coder
// meets: flat, a few colours, colours that differ only in their low bits,
// gradients and noise, for 1, 3 and 4 components. Every output the plain
// form writes must be the same, including the partial writes of a palette
// that overflows its limit. And the run shortcut of the driver: a block of
// the open run's colour is coded as the encoder codes it, whatever the
// budget and the count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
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

// ---- block writers and the mode choice against their plain forms ----------

// Budgets at and next to every value the mode choice compares a budget
// with (the thresholds, a threshold less 1.0 or plus 1.0, the raw and 4-bit
// sizes, 5000), between them, far outside them, and not numbers at all.
std::vector<double> ChoiceBudgets() {
  static constexpr double kPoints[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                       14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                       28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41,
                                       42, 43, 44, 47, 48, 49, 50, 51, 54, 55, 58, 59, 64, 65,
                                       66, 97, 129, 33, 193, 257, 65, 1193, 1257, 1065, 5000};
  std::vector<double> b;
  for (double p : kPoints) {
    for (double v : {p, p - 0.5, p + 0.5, p - 1e-9, p + 1e-9}) b.push_back(v);
    b.push_back(std::nextafter(p, -1e300));
    b.push_back(std::nextafter(p, 1e300));
  }
  for (double v : {-1.0, -0.5, -1e-300, -7.25, -1e6, 1e6, 1e300, -1e300, 1e-300, 0.25, 1.75,
                   std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    b.push_back(v);
  }
  return b;
}

// Blocks for the mode choice: the shared kinds and a steep smooth gradient
// (wide quadrant ranges with small steps, the 2 x 2 means' blocks), the
// fresh cache's colours and runs of them.
void MakeChoiceBlock(BlockSource &src, int kind, uint32_t block[64]) {
  if (kind < kKinds) {
    src.Make(kind, block);
    return;
  }
  if (kind == kKinds) {
    const int step = 22 + static_cast<int>(src.Word() % 14);
    const uint32_t base = src.Word();
    for (int i = 0; i < 64; ++i) {
      const int r = (i % 32) / 4, c = 4 * (i / 32) + i % 4;
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const int b = static_cast<int>((base >> (8 * k)) & 0x1F) + step * ((r + c + k) % 8) / 2 +
                      static_cast<int>(src.Word() % 3);
        v |= static_cast<uint32_t>(b & 0xFF) << (8 * k);
      }
      block[i] = v;
    }
    return;
  }
  static constexpr uint32_t kCached[4] = {0xFFFFFFFFu, 0x00FFFFFFu, 0, 0xFF000000u};
  const uint32_t a = kCached[src.Word() % 4], b = src.Word() % 2 ? kCached[src.Word() % 4]
                                                                 : src.Word();
  const int cut = static_cast<int>(src.Word() % 80);
  for (int i = 0; i < 64; ++i) block[i] = i < cut ? a : b;
}
constexpr int kChoiceKinds = kKinds + 2;

// The first byte of a block names its form.
int FormOf(uint8_t b) {
  if (b >= 0x80 || (b & 7) == 0) return 0;  // two-colour
  if ((b & 7) != 7 || b == 0x07) return 1;  // palette, full colours
  if (b <= 0x47) return 2;                  // palette, 4-bit colours
  return 3 + (b - 0x4F) / 8;                // 0x4F (unused) ... 0x7F: 3 ... 9
}

TEST(LumvexFast, QuantAndSetupMatchThePlainForms) {
  // Every value in every class; the limits and the raw or 4-bit choice
  // for every budget with every combination of the fields that steer them.
  for (int comps : kComponents) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    for (uint32_t v = 0; v < 0x300; ++v) {
      ASSERT_EQ(LumvexQuant(v), lumvextest::PlainQuant(v)) << "comps " << comps << " v " << v;
    }
  }
  const std::vector<double> budgets = ChoiceBudgets();
  for (int comps : {3, 4, 1, 2, 0, 5}) {
    for (uint8_t modes : {0xFF, 0x00, 0x01, 0x10, 0x11, 0x02, 0x04, 0x06, 0xEF, 0xFE, 0xF9}) {
      for (uint8_t limit : {0, 1, 2, 3, 5, 8, 9, 255}) {
        for (int f = 0; f < 8; ++f) {
          const LumvexBlockParams params = {modes, limit, static_cast<uint8_t>(f & 1 ? 2 : 0),
                                            0, static_cast<uint8_t>(f & 2 ? 1 : 0),
                                            static_cast<uint8_t>(f & 4 ? 1 : 0)};
          if (comps != 3 && comps != 4 && comps != 1 && (modes != 0xFF || limit != 8 || f)) {
            continue;  // an unsupported count fails before any field is read
          }
          for (double b : budgets) {
            if (comps != 3 && comps != 4 && comps != 1 && b != budgets[0]) continue;
            std::memset(&g_lumvexState, 0x5C, sizeof g_lumvexState);
            const bool ok1 = LumvexSetupBlock(comps, &params, b);
            const int32_t x1 = ok1 ? LumvexRawOrFourBit(&params, b) : -1;
            LumvexCoderState s1;
            std::memcpy(&s1, &g_lumvexState, sizeof s1);
            std::memset(&g_lumvexState, 0x5C, sizeof g_lumvexState);
            const bool ok2 = lumvextest::PlainSetupBlock(comps, &params, b);
            const int32_t x2 = ok2 ? lumvextest::PlainRawOrFourBit(&params, b) : -1;
            ASSERT_EQ(ok1, ok2) << "comps " << comps;
            ASSERT_EQ(x1, x2) << "comps " << comps << " budget " << b;
            ASSERT_EQ(0, std::memcmp(&s1, &g_lumvexState, sizeof s1))
                << "comps " << comps << " modes " << int(modes) << " limit " << int(limit)
                << " fields " << f << " budget " << b;
          }
        }
      }
    }
  }
}

TEST(LumvexFast, WritersMatchThePlainForms) {
  // Palettes of 0 to 9 colours from a small pool (the cache's colours, ones
  // that differ from them only past the component count, and others), with
  // indices mostly inside the palette, at budgets around the full block's
  // size, with the run open or closed on a matching colour and a count byte
  // near the roll-over; raw and 4-bit pixels in every mode value; quadrant
  // colours and 2 x 2 means in both forms. The cache evolves along the way.
  BlockSource src(21);
  for (int comps : kComponents) {
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    LumvexCacheInit();
    LumvexCoderState start;
    std::memcpy(&start, &g_lumvexState, sizeof start);
    for (int round = 0; round < 20000; ++round) {
      uint32_t pool[8];
      for (int i = 0; i < 8; ++i) {
        const uint32_t w = src.Word();
        pool[i] = w % 3 == 0 ? start.cache[w % 4] ^ (src.Word() & ~LumvexPresentMask())
                             : (w % 3 == 1 ? src.Word() : g_lumvexState.cache[src.Word() % 4]);
      }
      const int32_t n = round % 50 == 0 ? static_cast<int32_t>(src.Word() % 2) * 9
                                        : 1 + static_cast<int32_t>(src.Word() % 8);
      uint32_t colours[9];
      for (int i = 0; i < 9; ++i) colours[i] = pool[src.Word() % 8];
      if (src.Word() % 2) {  // the pool in turn: no repeats unless the pool has them
        for (int i = 0; i < 9; ++i) colours[i] = pool[(i + round) % 8] + (i >= 8 ? 1 : 0);
      }
      uint8_t i1[64], i2[64];
      for (int i = 0; i < 64; ++i) {
        const uint32_t w = src.Word();
        i1[i] = i2[i] = static_cast<uint8_t>(w % 29 == 0 ? w >> 8 : (w >> 8) % (n > 0 ? n : 1));
      }
      const int32_t size = n * comps + 25;
      const double budget = static_cast<double>(static_cast<int32_t>(src.Word() % (size + 4)) - 2) +
                            (src.Word() % 3) * 0.5;
      bool r1 = src.Word() % 2, r2 = r1;
      g_lumvexState.runColour = src.Word() % 2 ? colours[0] : src.Word();
      uint8_t o1[300], o2[300];
      for (int i = 0; i < 300; ++i) o1[i] = o2[i] = static_cast<uint8_t>(src.Word());
      o1[0] = o2[0] = static_cast<uint8_t>(250 + src.Word() % 6);
      LumvexCoderState before;
      std::memcpy(&before, &g_lumvexState, sizeof before);
      const bool noIndices = n == 1 && src.Word() % 2;
      const int32_t n1 = LumvexCodePalette(n, colours, noIndices ? nullptr : i1, budget, o1 + 1, &r1);
      LumvexCoderState after;
      std::memcpy(&after, &g_lumvexState, sizeof after);
      std::memcpy(&g_lumvexState, &before, sizeof before);
      const int32_t n2 = lumvextest::PlainCodePalette(n, colours, noIndices ? nullptr : i2, budget,
                                                      o2 + 1, &r2);
      ASSERT_EQ(n1, n2) << "comps " << comps << " round " << round << " n " << n;
      ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1)) << "comps " << comps << " round " << round;
      ASSERT_EQ(0, std::memcmp(i1, i2, sizeof i1)) << "comps " << comps << " round " << round;
      ASSERT_EQ(r1, r2) << "round " << round;
      ASSERT_EQ(0, std::memcmp(&after, &g_lumvexState, sizeof after)) << "round " << round;

      uint32_t block[64];
      src.Make(round % kKinds, block);
      const int32_t mode = round % 9 == 0 ? static_cast<int32_t>(src.Word() % 9) - 1
                                          : (src.Word() % 2 ? 2 : 4);
      for (int i = 0; i < 300; ++i) o1[i] = o2[i] = static_cast<uint8_t>(src.Word());
      r1 = r2 = src.Word() % 2;
      ASSERT_EQ(LumvexCodeRaw4Bit(block, mode, o1, &r1),
                lumvextest::PlainCodeRaw4Bit(block, mode, o2, &r2))
          << "comps " << comps << " mode " << mode;
      ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1)) << "comps " << comps << " mode " << mode;
      ASSERT_EQ(r1, r2);

      const bool fourBit = src.Word() % 2;
      for (int i = 0; i < 300; ++i) o1[i] = o2[i] = static_cast<uint8_t>(src.Word());
      r1 = r2 = true;
      ASSERT_EQ(LumvexCodeQuadColors(block + 7, budget, o1, &r1, fourBit),
                lumvextest::PlainCodeQuadColors(block + 7, budget, o2, &r2, fourBit));
      ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1)) << "comps " << comps << " round " << round;
      ASSERT_EQ(r1, r2);
      r1 = r2 = true;
      ASSERT_EQ(LumvexCodeMode64(block + 3, budget, o1, &r1, fourBit),
                lumvextest::PlainCodeMode64(block + 3, budget, o2, &r2, fourBit));
      ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1)) << "comps " << comps << " round " << round;
      ASSERT_EQ(r1, r2);
    }
  }
}

TEST(LumvexFast, ModeChoiceMatchesThePlainWalk) {
  // Sequences of blocks of every kind through the encoder and its plain
  // form from the same state, at every budget the choice tells apart, with
  // the driver's record and random ones (every field, forced blocks of each
  // mode, modes that cannot be chosen, unsupported component counts). The
  // bytes, the result, the run flag and the whole working state must agree;
  // the state after the plain block is where the next block starts.
  BlockSource src(22);
  const std::vector<double> budgets = ChoiceBudgets();
  bool forms[10] = {};
  for (int comps : kComponents) {
    std::memset(&g_lumvexState, 0, sizeof g_lumvexState);
    ASSERT_TRUE(LumvexSetupBlock(comps, &kDriver, 16.0));
    LumvexCacheInit();
    bool run = false;
    for (int round = 0; round < 40000; ++round) {
      uint32_t block[64];
      MakeChoiceBlock(src, round % kChoiceKinds, block);
      LumvexBlockParams params = kDriver;
      if (round % 3 != 0) {
        const uint32_t w = src.Word();
        params.allowedModes = static_cast<uint8_t>(w % 4 == 0 ? 0xFF : (src.Word() | 0x80));
        if (w % 797 == 1) params.allowedModes &= 0x7F;
        params.colourLimit = static_cast<uint8_t>(w % 7 == 0 ? src.Word() : src.Word() % 10);
        params.alternative = static_cast<uint8_t>((w >> 8) % 3 == 0 ? 1 + (w >> 16) % 2 : 0);
        params.noNearCheck = static_cast<uint8_t>((w >> 10) % 3 == 0);
        params.fixed = static_cast<uint8_t>((w >> 12) % 4 == 0);
        params.forced = static_cast<uint8_t>((w >> 14) % 10 == 0);
        if (params.forced) {
          params.allowedModes = (w >> 20) % 400 == 0 ? static_cast<uint8_t>(src.Word())
                                                    : static_cast<uint8_t>(1u << ((w >> 20) % 8));
        }
      }
      int32_t c = comps;
      if (round % 4000 == 3999) c = static_cast<int32_t>(src.Word() % 6);
      double budget = budgets[src.Word() % budgets.size()];
      if (round % 4 == 0) budget = static_cast<double>(src.Word() % 80) * 0.5 + 1.0;
      if (round % 8 == 0) budget = static_cast<double>(src.Word() % 1400);
      uint8_t o1[300], o2[300];
      for (int i = 0; i < 300; ++i) o1[i] = o2[i] = static_cast<uint8_t>(src.Word());
      if (src.Word() % 4 == 0) o1[0] = o2[0] = 254;
      LumvexCoderState before;
      std::memcpy(&before, &g_lumvexState, sizeof before);
      bool r1 = run, r2 = run;
      const int32_t n1 = LumvexEncodeBlock(block, &params, budget, o1 + 1, &r1, c);
      LumvexCoderState after;
      std::memcpy(&after, &g_lumvexState, sizeof after);
      std::memcpy(&g_lumvexState, &before, sizeof before);
      const int32_t n2 = lumvextest::PlainEncodeBlock(block, &params, budget, o2 + 1, &r2, c);
      ASSERT_EQ(n1, n2) << "comps " << c << " round " << round << " budget " << budget;
      ASSERT_EQ(0, std::memcmp(o1, o2, sizeof o1))
          << "comps " << c << " round " << round << " budget " << budget;
      ASSERT_EQ(r1, r2) << "round " << round;
      ASSERT_EQ(0, std::memcmp(&after, &g_lumvexState, sizeof after))
          << "comps " << c << " round " << round << " budget " << budget;
      if (n2 > 0) forms[FormOf(o2[1])] = true;
      run = r2;
    }
  }
  // The blocks reached every form: two-colour, palettes with full and 4-bit
  // colours, 4-bit pixels, quadrant colours and 2 x 2 means in both forms,
  // raw pixels.
  for (int f = 0; f < 10; ++f) EXPECT_TRUE(forms[f] || f == 3) << "form " << f;
}

TEST(LumvexFast, IndexRemapAtEveryCountMatchesThePlainForm) {
  // Counts outside 2 to 8 as well (an index at or past the count, or at 8
  // or more, reads as entry 0), and renumberings that leave the entries in
  // place, with indices inside and outside the palette.
  BlockSource src(23);
  for (int32_t n : {-3, 0, 1, 2, 3, 5, 7, 8, 9, 12, 255}) {
    for (int round = 0; round < 400; ++round) {
      uint8_t map[8], i1[64], i2[64];
      const bool identity = round % 2 == 0;
      for (int e = 0; e < 8; ++e) map[e] = static_cast<uint8_t>(identity ? e : src.Word() % 8);
      const uint32_t spread = round % 3 == 0 ? 16u : (n > 0 ? static_cast<uint32_t>(n) : 1u);
      for (int i = 0; i < 64; ++i) {
        i1[i] = i2[i] = static_cast<uint8_t>(round % 5 == 0 ? src.Word() : src.Word() % spread);
      }
      LumvexRemapIndices(i1, n, map);
      // Past 8 entries the map holds no more: such a count renumbers as 8.
      PlainRemapIndices(i2, n > 8 ? 8 : n, map);
      ASSERT_EQ(0, std::memcmp(i1, i2, 64)) << "n " << n << " round " << round;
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
