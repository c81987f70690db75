// Lumvex streams decoded by the test decoder: lossless content, edge
// padding, the bounds of the lossy modes, and the rate control's budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "raster/lumvex.h"
#include "support/lumvex_decoder.h"

using lumvextest::BlockKind;
using lumvextest::Decoded;
using lumvextest::PageKind;

namespace {

struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

std::vector<uint8_t> Encode(const std::vector<uint8_t> &px, uint32_t w, uint32_t h,
                            double quality = 16.0) {
  std::vector<uint8_t> out(LumvexCompressBound(w, h, 3));
  CoderImage image{w, h, px.data()};
  CoderBuffer buffer{static_cast<uint32_t>(out.size()), 0, out.data()};
  LumvexParams params{1, 1, quality};
  EXPECT_EQ(LumvexCompress(&image, &buffer, 3, &params), 0);
  out.resize(buffer.used);
  return out;
}

// Decodes and checks the properties every stream has: all bytes consumed,
// every block present, each value within its own interval.
Decoded Decode(const std::vector<uint8_t> &bytes, uint32_t w, uint32_t h,
               bool keepBlocks = false) {
  Decoded d;
  std::string err;
  lumvextest::DecodeOptions opt;
  opt.keepBlocks = keepBlocks;
  EXPECT_TRUE(lumvextest::LumvexDecode(bytes.data(), bytes.size(), &d, &err, opt)) << err;
  EXPECT_EQ(d.consumed, bytes.size());
  EXPECT_EQ(d.width, w);
  EXPECT_EQ(d.height, h);
  EXPECT_EQ(d.blocks.size(), static_cast<size_t>((w + 7) / 8) * ((h + 7) / 8));
  for (size_t i = 0; i < d.value.size(); ++i) {
    EXPECT_LE(d.lo[i], d.value[i]);
    EXPECT_LE(d.value[i], d.hi[i]);
  }
  return d;
}

void Put(std::vector<uint8_t> &px, uint32_t w, uint32_t x, uint32_t y, uint32_t rgb) {
  uint8_t *p = &px[(static_cast<size_t>(y) * w + x) * 3];
  p[0] = rgb & 0xFF;
  p[1] = (rgb >> 8) & 0xFF;
  p[2] = (rgb >> 16) & 0xFF;
}

// ---- lossless ------------------------------------------------------------

TEST(LumvexRoundTrip, FlatBlocksAreExact) {
  const uint32_t w = 8 * 40, h = 8 * 12;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  Rng rng{7};
  for (uint32_t by = 0; by < h; by += 8) {
    for (uint32_t bx = 0; bx < w; bx += 8) {
      const uint32_t c = rng.next() & 0xFFFFFF;
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) Put(px, w, bx + x, by + y, c);
    }
  }
  const Decoded d = Decode(Encode(px, w, h), w, h);
  EXPECT_EQ(d.value, px);
}

TEST(LumvexRoundTrip, TwoColourBlocksAreExactAtTheDefaultQuality) {
  const uint32_t w = 8 * 30 + 3, h = 8 * 10 + 5;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  Rng rng{11};
  const uint32_t common[3] = {0xFFFFFF, 0x000000, 0x2040C0};
  for (uint32_t by = 0; by < h; by += 8) {
    for (uint32_t bx = 0; bx < w; bx += 8) {
      // Colours: often white, black or a recurring blue (cache hits), else
      // new ones.
      uint32_t a = rng.next() % 3 ? common[rng.next() % 3] : rng.next() & 0xFFFFFF;
      uint32_t b = rng.next() % 3 ? common[rng.next() % 3] : rng.next() & 0xFFFFFF;
      for (uint32_t y = by; y < std::min(h, by + 8); ++y)
        for (uint32_t x = bx; x < std::min(w, bx + 8); ++x)
          Put(px, w, x, y, (rng.next() & 1) ? a : b);
    }
  }
  const Decoded d = Decode(Encode(px, w, h), w, h);
  EXPECT_EQ(d.value, px);
}

TEST(LumvexRoundTrip, RunsWithCacheChurnAreExact) {
  // Runs of flat blocks in six colours of random lengths (some past 255),
  // broken by two-colour blocks mixing them: the cache keeps changing and
  // the decoder must follow it.
  const uint32_t colours[6] = {0x102030, 0xFFFFFF, 0x405060, 0x000000, 0x7F7F7F, 0xC01010};
  const uint32_t w = 8 * 64, h = 8 * 20;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  Rng rng{3};
  uint32_t left = 0, colour = 0;
  for (uint32_t by = 0; by < h; by += 8) {
    for (uint32_t bx = 0; bx < w; bx += 8) {
      if (left == 0) {
        colour = colours[rng.next() % 6];
        const uint32_t r = rng.next() % 10;
        left = r == 0 ? 300 : 1 + rng.next() % 6;
      }
      --left;
      const bool mixed = rng.next() % 8 == 0;
      const uint32_t other = colours[rng.next() % 6];
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
          Put(px, w, bx + x, by + y, mixed && (x + y) % 3 == 0 ? other : colour);
    }
  }
  const auto bytes = Encode(px, w, h);
  const Decoded d = Decode(bytes, w, h);
  EXPECT_EQ(d.value, px);
  const auto runs = std::count_if(d.blocks.begin(), d.blocks.end(), [](const auto &b) {
    return b.kind == BlockKind::kRunContinued;
  });
  EXPECT_GT(runs, 300);
}

// ---- edge padding --------------------------------------------------------

// Content that the coder keeps exact at a large quality: more than 8
// colours and more than 8 coarse groups in a block, ranges that call for
// raw pixels.
std::vector<uint8_t> Busy(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  Rng rng{5};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t *p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>((x % 8) * 20 + (y % 8) * 5 + rng.next() % 10);
      p[1] = static_cast<uint8_t>((x % 8) * 17 + rng.next() % 10);
      p[2] = static_cast<uint8_t>((y % 8) * 30 + rng.next() % 10);
    }
  }
  return px;
}

TEST(LumvexRoundTrip, EdgeBlocksRepeatTheirLastColumnAndRow) {
  // Table of odd widths and heights; every block is exact, and the padded
  // pixels of each 8 x 8 block repeat the last read column and row (the
  // right half copies the left half when at most 4 columns remain).
  const uint32_t widths[] = {1, 3, 4, 5, 12, 13, 21};
  const uint32_t heights[] = {1, 5, 8, 13};
  for (uint32_t w : widths) {
    for (uint32_t h : heights) {
      const auto px = Busy(w, h);
      const Decoded d = Decode(Encode(px, w, h, 5000.0), w, h, true);
      EXPECT_EQ(d.value, px) << w << " x " << h;

      for (const auto &b : d.blocks) {
        const int a = static_cast<int>(w - b.x);
        const int rows = static_cast<int>(std::min<uint32_t>(8, h - b.y));
        for (int r = 0; r < 8; ++r) {
          for (int c = 0; c < 8; ++c) {
            int sc;
            if (c < 4) {
              sc = std::min(c, std::min(4, a) - 1);
            } else if (a <= 4) {
              sc = std::min(c - 4, std::min(4, a) - 1);
            } else {
              sc = 4 + std::min(c - 4, std::min(4, a - 4) - 1);
            }
            const int sr = std::min(r, rows - 1);
            const int v = 32 * (c / 4) + 4 * r + (c % 4);
            for (int k = 0; k < 3; ++k) {
              const uint8_t want =
                  px[((static_cast<size_t>(b.y) + sr) * w + b.x + sc) * 3 + k];
              ASSERT_EQ(b.value[4 * v + k], want)
                  << w << " x " << h << " block " << b.x << "," << b.y << " r" << r
                  << " c" << c;
            }
          }
        }
      }
    }
  }
}

// ---- bounds of the lossy modes -------------------------------------------

TEST(LumvexRoundTrip, FourBitLevelsContainTheOriginal) {
  // At quality 150 busy blocks alternate between 4-bit and raw pixels as
  // the budget falls and grows.
  const uint32_t w = 160, h = 64;
  const auto px = Busy(w, h);
  const Decoded d = Decode(Encode(px, w, h, 150.0), w, h);
  int fourBit = 0, raw = 0;
  for (const auto &b : d.blocks) {
    if (b.kind == BlockKind::kFourBitPixels) ++fourBit;
    if (b.kind == BlockKind::kRaw) ++raw;
    if (b.kind != BlockKind::kFourBitPixels && b.kind != BlockKind::kRaw) continue;
    for (uint32_t y = b.y; y < std::min(h, b.y + 8); ++y) {
      for (uint32_t x = b.x; x < std::min(w, b.x + 8); ++x) {
        for (int k = 0; k < 3; ++k) {
          const size_t i = (static_cast<size_t>(y) * w + x) * 3 + k;
          if (b.kind == BlockKind::kRaw) {
            ASSERT_EQ(d.value[i], px[i]);
          } else {
            ASSERT_LE(d.lo[i], px[i]);
            ASSERT_GE(d.hi[i], px[i]);
          }
        }
      }
    }
  }
  EXPECT_GT(fourBit, 10);
  EXPECT_GT(raw, 10);
}

TEST(LumvexRoundTrip, SummaryModesStayNearTheirPixels) {
  // Smooth content at the default quality: flat, quadrant and 2 x 2 blocks
  // carry means; a mean of pixels within a range lies within it, and a
  // 4-bit mean's level holds the mean.
  const uint32_t w = 256, h = 64;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      Put(px, w, x, y, (x / 2) | ((y * 3) << 8) | ((x + y) / 3) << 16);
  const Decoded d = Decode(Encode(px, w, h), w, h);
  int summary = 0;
  for (const auto &b : d.blocks) {
    const bool quad = b.kind == BlockKind::kQuadFull || b.kind == BlockKind::kQuadFourBit;
    const bool cells = b.kind == BlockKind::kCellsFull || b.kind == BlockKind::kCellsFourBit;
    if (!quad && !cells) continue;
    ++summary;
    const int cell = quad ? 4 : 2;
    for (uint32_t cy = b.y; cy < std::min(h, b.y + 8); cy += cell) {
      for (uint32_t cx = b.x; cx < std::min(w, b.x + 8); cx += cell) {
        for (int k = 0; k < 3; ++k) {
          int mn = 255, mx = 0;
          for (uint32_t y = cy; y < std::min(h, cy + cell); ++y)
            for (uint32_t x = cx; x < std::min(w, cx + cell); ++x) {
              mn = std::min<int>(mn, px[(y * w + x) * 3 + k]);
              mx = std::max<int>(mx, px[(y * w + x) * 3 + k]);
            }
          const size_t i = (static_cast<size_t>(cy) * w + cx) * 3 + k;
          // The mean lies in [mn, mx]; the decoded interval holds the mean.
          ASSERT_LE(d.lo[i], mx);
          ASSERT_GE(d.hi[i], mn);
        }
      }
    }
  }
  EXPECT_GT(summary, 0);
  // Overall the picture is close.
  double err = 0;
  for (size_t i = 0; i < px.size(); ++i) err += std::abs(d.value[i] - px[i]);
  EXPECT_LT(err / px.size(), 6.0);
}

// ---- rate ----------------------------------------------------------------

TEST(LumvexRoundTrip, BytesStayWithinTheBudget) {
  // The budget grants every block `quality` bytes; what a stream takes is
  // the header plus quality x blocks less the budget left at the end, which
  // can be slightly negative: at most one two-colour block of quadrants
  // (33 bytes) past the grant.
  const uint32_t w = 640, h = 480;
  const size_t blocks = (w / 8) * (h / 8);
  for (PageKind kind : {PageKind::kText, PageKind::kPhoto, PageKind::kNoise}) {
    const auto px = lumvextest::LumvexTestPage(kind, w, h, 9);
    for (double q : {6.0, 16.0, 24.0, 48.0}) {
      const auto bytes = Encode(px, w, h, q);
      const double grant = 16.0 + q * static_cast<double>(blocks);
      EXPECT_LE(static_cast<double>(bytes.size()), grant + 33.0)
          << lumvextest::PageKindName(kind) << " q " << q;
      Decode(bytes, w, h);
    }
  }
}

}  // namespace
