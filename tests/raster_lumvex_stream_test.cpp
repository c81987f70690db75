// Lumvex stream: header, block count, argument checks, capacity, golden
// streams of whole images, decoded by the test decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "raster/lumvex.h"
#include "raster/lumvex_block.h"
#include "support/lumvex_decoder.h"

using lumvextest::BlockKind;
using lumvextest::Decoded;
using lumvextest::LumvexDecode;

namespace {

std::vector<uint8_t> Solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g,
                           uint8_t b) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
  }
  return px;
}

// Codes with LumvexCompress into a buffer of the given capacity, followed
// by guard bytes that must stay untouched.
struct Coded {
  int32_t rc;
  std::vector<uint8_t> bytes;
};

Coded Code(const std::vector<uint8_t> &px, uint32_t w, uint32_t h,
           LumvexParams *params = nullptr, uint64_t capacity = 0) {
  if (capacity == 0) capacity = LumvexCompressBound(w, h, 3);
  std::vector<uint8_t> out(capacity + 64, 0xA5);
  CoderImage image{w, h, px.data()};
  CoderBuffer buffer{static_cast<uint32_t>(capacity), 0xDEAD, out.data()};
  Coded c;
  c.rc = LumvexCompress(&image, &buffer, 3, params);
  for (size_t i = capacity; i < out.size(); ++i) {
    EXPECT_EQ(out[i], 0xA5) << "write past the capacity at " << i;
  }
  if (c.rc == 0) {
    EXPECT_LE(buffer.used, capacity);
    c.bytes.assign(out.begin(), out.begin() + buffer.used);
  } else {
    EXPECT_EQ(buffer.used, c.rc == -2 ? 0xDEADu : 0u);
  }
  return c;
}

Decoded MustDecode(const std::vector<uint8_t> &bytes) {
  Decoded d;
  std::string err;
  EXPECT_TRUE(LumvexDecode(bytes.data(), bytes.size(), &d, &err)) << err;
  EXPECT_EQ(d.consumed, bytes.size());
  return d;
}

std::vector<uint8_t> Body(const std::vector<uint8_t> &bytes) {
  return std::vector<uint8_t>(bytes.begin() + 16, bytes.end());
}

TEST(LumvexStream, HeaderAndBlockCountOf300x64) {
  const auto px = lumvextest::LumvexTestPage(lumvextest::PageKind::kPhoto, 300, 64);
  const Coded c = Code(px, 300, 64);
  ASSERT_EQ(c.rc, 0);
  const uint8_t header[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x00, 0x01, 0x01, 0x2C, 0x00, 0x40, 0x00, 0x03};
  ASSERT_GE(c.bytes.size(), 16u);
  EXPECT_EQ(0, std::memcmp(c.bytes.data(), header, 16));
  const Decoded d = MustDecode(c.bytes);
  ASSERT_EQ(d.blocks.size(), 8u * 38u);
  for (size_t i = 0; i < d.blocks.size(); ++i) {
    EXPECT_EQ(d.blocks[i].y, 8 * (i / 38));
    EXPECT_EQ(d.blocks[i].x, 8 * (i % 38));
  }
}

TEST(LumvexStream, ArgumentsRefusedLeaveUsedAlone) {
  const auto px = Solid(16, 8, 1, 2, 3);
  std::vector<uint8_t> out(4096);
  CoderImage image{16, 8, px.data()};
  CoderBuffer buffer{4096, 0xDEAD, out.data()};
  EXPECT_EQ(LumvexCompress(&image, &buffer, 4, nullptr), -2);
  EXPECT_EQ(LumvexCompress(&image, &buffer, 1, nullptr), -2);
  EXPECT_EQ(LumvexCompress(nullptr, &buffer, 3, nullptr), -2);
  EXPECT_EQ(LumvexCompress(&image, nullptr, 3, nullptr), -2);
  CoderImage noData{16, 8, nullptr};
  EXPECT_EQ(LumvexCompress(&noData, &buffer, 3, nullptr), -2);
  CoderImage zeroW{0, 8, px.data()}, zeroH{16, 0, px.data()};
  EXPECT_EQ(LumvexCompress(&zeroW, &buffer, 3, nullptr), -2);
  EXPECT_EQ(LumvexCompress(&zeroH, &buffer, 3, nullptr), -2);
  CoderBuffer noOut{4096, 0xDEAD, nullptr};
  EXPECT_EQ(LumvexCompress(&image, &noOut, 3, nullptr), -2);
  CoderBuffer small{16 * 8 * 3 - 1, 0xDEAD, out.data()};
  EXPECT_EQ(LumvexCompress(&image, &small, 3, nullptr), -2);
  EXPECT_EQ(buffer.used, 0xDEADu);
  EXPECT_EQ(small.used, 0xDEADu);
  // Exactly width x height x 3 is admitted.
  CoderBuffer exact{16 * 8 * 3, 0xDEAD, out.data()};
  EXPECT_EQ(LumvexCompress(&image, &exact, 3, nullptr), 0);
}

TEST(LumvexStream, GeometryBeyondTheHeaderFieldsIsRefused) {
  // The header carries width and height in 16 bits; 65,536 would be
  // written as 0. The refusal comes before any pixel is read.
  const uint8_t pixel[3] = {0, 0, 0};
  std::vector<uint8_t> out(16);
  CoderImage wide{65536, 1, pixel};
  CoderBuffer buffer{0xFFFFFFFFu, 0xDEAD, out.data()};
  EXPECT_EQ(LumvexCompress(&wide, &buffer, 3, nullptr), -2);
  CoderImage tall{1, 65536, pixel};
  EXPECT_EQ(LumvexCompress(&tall, &buffer, 3, nullptr), -2);
  EXPECT_EQ(buffer.used, 0xDEADu);
  Lumvex coder;
  EXPECT_EQ(coder.compress(pixel, 65536, 1, out.data(), 3, LumvexParams{1, 1, 16.0}, 16), -2);
}

TEST(LumvexStream, CapacityIsNeverPassed) {
  // A 1 x 1 image admits 3 bytes, less than the header: the call fails
  // instead of writing past the buffer.
  const auto one = Solid(1, 1, 9, 8, 7);
  Coded c = Code(one, 1, 1, nullptr, 3);
  EXPECT_EQ(c.rc, -1);
  // With the bound it is coded: header, a palette block of one new colour.
  c = Code(one, 1, 1);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(Body(c.bytes), (std::vector<uint8_t>{0x01, 9, 8, 7}));

  // Noise at a huge quality takes large blocks; a buffer of the input size
  // and a little less fail cleanly, the bound always suffices.
  const auto noise = lumvextest::LumvexTestPage(lumvextest::PageKind::kNoise, 64, 16);
  LumvexParams rich{1, 1, 100000.0};
  for (uint64_t cap : {uint64_t{64 * 16 * 3}, uint64_t{64 * 16 * 3 + 100}}) {
    c = Code(noise, 64, 16, &rich, cap);
    if (c.rc == 0) {
      MustDecode(c.bytes);
    } else {
      EXPECT_EQ(c.rc, -1);
    }
  }
  c = Code(noise, 64, 16, &rich);
  ASSERT_EQ(c.rc, 0);
  MustDecode(c.bytes);
}

TEST(LumvexStream, OneColourPlaneIsOneBlockAndARun) {
  // White is in cache slot 0: 09 and a run count of all 8 x 5 blocks.
  Coded c = Code(Solid(64, 40, 0xFF, 0xFF, 0xFF), 64, 40);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(Body(c.bytes), (std::vector<uint8_t>{0x09, 40}));
  // Black is in slot 2.
  c = Code(Solid(8, 8, 0, 0, 0), 8, 8);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(Body(c.bytes), (std::vector<uint8_t>{0x21, 0x01}));
  // A new colour: written once (01 r g b), then found in slot 0 and run
  // over the remaining blocks, across strips.
  c = Code(Solid(16, 40, 10, 20, 30), 16, 40);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(Body(c.bytes), (std::vector<uint8_t>{0x01, 10, 20, 30, 0x09, 9}));
  const Decoded d = MustDecode(c.bytes);
  EXPECT_EQ(d.value, Solid(16, 40, 10, 20, 30));
}

TEST(LumvexStream, RunCountsPast255) {
  // Table: blocks in the image -> expected body. The first block writes the
  // colour; the run of the others counts 255, then a further byte adds.
  struct Case {
    uint32_t blocks;
    std::vector<uint8_t> body;
  };
  const Case cases[] = {
      {255, {0x01, 1, 2, 3, 0x09, 254}},
      {256, {0x01, 1, 2, 3, 0x09, 255, 0}},
      {257, {0x01, 1, 2, 3, 0x09, 255, 1}},
      {600, {0x01, 1, 2, 3, 0x09, 255, 255, 89}},
      {766, {0x01, 1, 2, 3, 0x09, 255, 255, 255, 0}},
  };
  for (const Case &cs : cases) {
    // One strip of `blocks` blocks (width 8 x blocks) and, as a second
    // shape, the same count spread over strips of 5 blocks.
    for (bool strips : {false, true}) {
      const uint32_t w = strips ? 40 : 8 * cs.blocks;
      const uint32_t h = strips ? 8 * (cs.blocks / 5) : 8;
      if (strips && cs.blocks % 5 != 0) continue;
      const auto px = Solid(w, h, 1, 2, 3);
      const Coded c = Code(px, w, h);
      ASSERT_EQ(c.rc, 0);
      EXPECT_EQ(Body(c.bytes), cs.body) << cs.blocks << " blocks";
      const Decoded d = MustDecode(c.bytes);
      EXPECT_EQ(d.value, px);
      EXPECT_EQ(d.blocks.size(), cs.blocks);
    }
  }
}

TEST(LumvexStream, RunOpenAcrossPendingFlushKeepsItsCountByte) {
  // Busy strips fill the pending buffer; a run that starts when the buffer
  // is flushed must still count on. Noise rows, then a long flat area.
  const uint32_t w = 1024, h = 64;
  auto px = lumvextest::LumvexTestPage(lumvextest::PageKind::kNoise, w, h);
  for (size_t i = static_cast<size_t>(w) * 24 * 3; i < px.size(); ++i) px[i] = 0xFF;
  // Quality high enough that the noise blocks are large.
  LumvexParams params{1, 1, 64.0};
  const Coded c = Code(px, w, h, &params);
  ASSERT_EQ(c.rc, 0);
  const Decoded d = MustDecode(c.bytes);
  // The white area is exact.
  for (size_t i = static_cast<size_t>(w) * 24 * 3; i < px.size(); ++i) {
    ASSERT_EQ(d.value[i], 0xFF) << i;
  }
}

TEST(LumvexStream, FourBitFlatBlockAtLowBudget) {
  // Quality 4.0: the first block's budget is 4.0; a flat block of a new
  // colour would take 5 bytes in full, so it is 0F and three levels with a
  // pad nibble. 100, 150, 200 are levels 5, 7 and 11.
  LumvexParams params{1, 1, 4.0};
  const Coded c = Code(Solid(8, 8, 100, 150, 200), 8, 8, &params);
  ASSERT_EQ(c.rc, 0);
  const auto body = Body(c.bytes);
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body[0], 0x0F);
  EXPECT_EQ(body[1], 0x57);
  EXPECT_EQ(body[2] >> 4, 11);
  const Decoded d = MustDecode(c.bytes);
  for (size_t i = 0; i < d.value.size(); i += 3) {
    EXPECT_LE(d.lo[i], 100);
    EXPECT_GE(d.hi[i], 100);
    EXPECT_LE(d.lo[i + 2], 200);
    EXPECT_GE(d.hi[i + 2], 200);
  }
}

TEST(LumvexStream, QualityZeroIsTheDefaultAndNegativeQualityStillCodes) {
  const auto px = lumvextest::LumvexTestPage(lumvextest::PageKind::kPhoto, 96, 40);
  LumvexParams zero{1, 1, 0.0}, sixteen{1, 1, 16.0}, negative{1, 1, -5.0};
  const Coded a = Code(px, 96, 40, &zero);
  const Coded b = Code(px, 96, 40, &sixteen);
  const Coded n = Code(px, 96, 40);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.bytes, n.bytes);
  const Coded neg = Code(px, 96, 40, &negative);
  ASSERT_EQ(neg.rc, 0);
  EXPECT_LT(neg.bytes.size(), a.bytes.size());
  MustDecode(neg.bytes);
}

TEST(LumvexStream, OutputIsDeterministic) {
  const auto px = lumvextest::LumvexTestPage(lumvextest::PageKind::kText, 200, 72);
  const Coded a = Code(px, 200, 72);
  const Coded b = Code(px, 200, 72);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST(LumvexStream, TileModeIndexMatchesTheTiles) {
  // Tile mode is never selected by the module; its index must still point
  // at each tile and give its length.
  for (auto kind : {lumvextest::PageKind::kText, lumvextest::PageKind::kPhoto}) {
    const uint32_t w = 100, h = 70;
    const auto px = lumvextest::LumvexTestPage(kind, w, h);
    LumvexParams tile{0, 0, 16.0};
    const Coded c = Code(px, w, h, &tile);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.bytes[8], 4);
    EXPECT_EQ(c.bytes[9], 0);
    const Decoded d = MustDecode(c.bytes);
    EXPECT_FALSE(d.stripMode);
    EXPECT_EQ(d.blocks.size(), 13u * 9u);
  }
}

TEST(LumvexStream, OneAndFourComponentStreamsDecode) {
  // The entry codes 3 components only; the coder object takes 1 and 4 as
  // well (the 4-component level table, other block sizes).
  for (int comps : {1, 4}) {
    for (double q : {0.0, 300.0, 5000.0}) {
      const uint32_t w = 37, h = 21;
      std::vector<uint8_t> px(static_cast<size_t>(w) * h * comps);
      uint32_t seed = 17;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          for (int k = 0; k < comps; ++k) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            px[(y * w + x) * comps + k] =
                static_cast<uint8_t>((x % 8) * (20 - 4 * k) + (y % 8) * (5 + 3 * k) + seed % 10);
          }
        }
      }
      std::vector<uint8_t> out(LumvexCompressBound(w, h, comps));
      Lumvex coder;
      const int32_t n = coder.compress(px.data(), w, h, out.data(), comps,
                                       LumvexParams{1, 1, q}, static_cast<uint32_t>(out.size()));
      ASSERT_GT(n, 16);
      EXPECT_EQ(out[15], comps);
      Decoded d;
      std::string err;
      ASSERT_TRUE(LumvexDecode(out.data(), static_cast<size_t>(n), &d, &err)) << err;
      EXPECT_EQ(d.consumed, static_cast<size_t>(n));
      ASSERT_EQ(d.blocks.size(), 5u * 3u);
      int exact = 0;
      for (const auto &b : d.blocks) {
        if (b.kind != BlockKind::kRaw && b.kind != BlockKind::kFourBitPixels) continue;
        ++exact;
        for (uint32_t y = b.y; y < std::min(h, b.y + 8); ++y) {
          for (uint32_t x = b.x; x < std::min(w, b.x + 8); ++x) {
            for (int k = 0; k < comps; ++k) {
              const size_t i = (y * w + x) * comps + k;
              ASSERT_LE(d.lo[i], px[i]) << comps << " q " << q;
              ASSERT_GE(d.hi[i], px[i]) << comps << " q " << q;
            }
          }
        }
      }
      if (q == 5000.0) {
        EXPECT_GT(exact, 0) << comps;
      }
    }
  }
  // Two components are not supported.
  testing::internal::CaptureStdout();
  std::vector<uint8_t> px(8 * 8 * 2), out(4096);
  Lumvex coder;
  EXPECT_EQ(coder.compress(px.data(), 8, 8, out.data(), 2, LumvexParams{1, 1, 16.0}, 4096), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Only 1, 3 or 4 colors supported\n");
}

TEST(LumvexStream, ReusedCoderObjectGrowsItsStripBuffer) {
  // The object keeps its buffers between calls; a wider second image must
  // not run past the strip buffer of the first.
  Lumvex coder;
  std::vector<uint8_t> out(LumvexCompressBound(200, 16, 3));
  const auto small = Solid(8, 8, 1, 1, 1);
  ASSERT_GT(coder.compress(small.data(), 8, 8, out.data(), 3, LumvexParams{1, 1, 16.0},
                           static_cast<uint32_t>(out.size())), 0);
  const auto wide = lumvextest::LumvexTestPage(lumvextest::PageKind::kPhoto, 200, 16);
  const int32_t n = coder.compress(wide.data(), 200, 16, out.data(), 3,
                                   LumvexParams{1, 1, 16.0},
                                   static_cast<uint32_t>(out.size()));
  ASSERT_GT(n, 0);
  Decoded d;
  std::string err;
  EXPECT_TRUE(LumvexDecode(out.data(), static_cast<size_t>(n), &d, &err)) << err;
}

// The driver as described, with one unbounded pending area: blocks in
// stream order, padded at the edges, each granted the quality before it is
// coded and charged its bytes after; tiles reset the cache and the run.
//
// `kept` stands for a coder object's strip buffer kept between calls: used
// again when large enough, else replaced by a zero-filled one.
std::vector<uint8_t> DescribedStream(const std::vector<uint8_t> &px, uint32_t w,
                                     uint32_t h, bool stripMode, double q,
                                     std::vector<uint8_t> *kept = nullptr) {
  std::vector<uint8_t> s(16, 0xFF);
  s[8] = stripMode ? 0 : 4;
  s[9] = stripMode ? 1 : 0;
  s[10] = static_cast<uint8_t>(w >> 8), s[11] = static_cast<uint8_t>(w);
  s[12] = static_cast<uint8_t>(h >> 8), s[13] = static_cast<uint8_t>(h);
  s[14] = 0, s[15] = 3;
  const uint32_t tileW = stripMode ? (w + 7) / 8 * 8 : 32, stripH = stripMode ? 8 : 32;
  const uint32_t tiles = stripMode ? 0 : (w + 31) / 32 * ((h + 31) / 32);
  s.resize(16 + 6 * tiles);
  // Pixel value at image (y, x) as the strip buffer holds it: the bytes
  // after the pixel's own are the next bytes of the strip (zero past the
  // strip's rows on the first strip, or the earlier strip's rows).
  std::vector<uint8_t> own;
  const size_t stripNeed = static_cast<size_t>(stripH) * w * 3 + 3;
  if (kept == nullptr) kept = &own;
  if (kept->size() < stripNeed) kept->assign(stripNeed, 0);
  std::vector<uint8_t> &strip = *kept;
  const LumvexBlockParams params = {0xFF, 8, 0, 0, 0, 0};
  std::vector<uint8_t> body(300);
  LumvexCacheInit();
  double budget = 0.0;
  bool run = false;
  uint32_t tile = 0;
  size_t fill = 16 + 6 * tiles;
  s.resize(fill + 300);
  for (uint32_t y0 = 0; y0 < h; y0 += stripH) {
    const uint32_t r = std::min(stripH, h - y0);
    std::memcpy(strip.data(), px.data() + static_cast<size_t>(y0) * w * 3,
                static_cast<size_t>(r) * w * 3);
    for (uint32_t x0 = 0; x0 < w; x0 += tileW) {
      const size_t start = fill;
      if (!stripMode) {
        LumvexCacheReset();
        run = false;
      }
      const uint32_t tw = std::min(tileW, w - x0);
      for (uint32_t y = 0; y < r; y += 8) {
        for (uint32_t x = 0; x < tw; x += 8) {
          uint32_t blk[64];
          for (int row = 0; row < 8; ++row) {
            for (int col = 0; col < 8; ++col) {
              const uint32_t sy = y + std::min<uint32_t>(row, std::min(8u, r - y) - 1);
              uint32_t sx = x0 + x + col;
              const uint32_t last = w - 1;
              if (w - x0 - x <= 4) {
                sx = x0 + x + (col % 4);  // right half copies the left
              }
              sx = std::min(sx, (col < 4 || w - x0 - x <= 4) ? std::min(last, x0 + x + 3) : last);
              uint32_t v;
              std::memcpy(&v, strip.data() + (static_cast<size_t>(sy) * w + sx) * 3, 4);
              blk[32 * (col / 4) + 4 * row + (col % 4)] = v;
            }
          }
          budget = budget + q;
          const int32_t n = LumvexEncodeBlock(blk, &params, budget, s.data() + fill, &run, 3);
          EXPECT_GE(n, 0);
          fill += static_cast<size_t>(n);
          budget = budget - n;
          s.resize(fill + 300);
        }
      }
      if (!stripMode) {
        const uint32_t off = static_cast<uint32_t>(start), len = static_cast<uint32_t>(fill - start);
        uint8_t *e = s.data() + 16 + 6 * tile++;
        e[0] = static_cast<uint8_t>(off), e[1] = static_cast<uint8_t>(off >> 8);
        e[2] = static_cast<uint8_t>(off >> 16), e[3] = static_cast<uint8_t>(off >> 24);
        e[4] = static_cast<uint8_t>(len), e[5] = static_cast<uint8_t>(len >> 8);
      }
    }
  }
  s.resize(fill);
  return s;
}

TEST(LumvexStream, DriverMatchesTheDescribedBlockWalk) {
  // Table: geometry, content, mode and quality (fractional ones too, where
  // the order of the budget's additions and subtractions shows). Wide busy
  // strips fill the pending buffer many times, with runs open across the
  // flushes; the stream must be what one unbounded pass writes.
  struct Case {
    uint32_t w, h;
    lumvextest::PageKind kind;
    bool strip;
    double q;
    bool pairs = false;  // flat blocks, white and black by pairs
    uint32_t dotEvery = 0;  // non-zero: white but a dot every so many blocks
    uint32_t pairsBelow = 0;  // non-zero: pairs left of this column, white after
  };
  using lumvextest::PageKind;
  const Case cases[] = {
      {300, 64, PageKind::kPhoto, true, 16.0},   {1, 9, PageKind::kNoise, true, 16.0},
      {13, 5, PageKind::kNoise, true, 40.0},     {12, 21, PageKind::kText, true, 16.0},
      {1024, 40, PageKind::kNoise, true, 64.0},  {2000, 16, PageKind::kText, true, 16.0},
      {517, 43, PageKind::kPhoto, true, 7.77},   {517, 43, PageKind::kPhoto, true, 16.1},
      {333, 30, PageKind::kNoise, true, 0.3},    {100, 70, PageKind::kPhoto, false, 16.0},
      {45, 33, PageKind::kNoise, false, 23.45},  {700, 64, PageKind::kText, false, 16.0},
      // Every pair of blocks opens a run (2 bytes) and extends it (none):
      // the buffer fills on a run's first block, whose count byte must be
      // kept for the second.
      {32000, 16, PageKind::kText, true, 16.0, true},
      {32000, 9, PageKind::kText, false, 16.0, true},
      // White runs of hundreds of blocks, their counts rolling over at 255,
      // at budgets from starved to generous; partial edge blocks.
      {4093, 21, PageKind::kText, true, 16.0, false, 300},
      {4093, 21, PageKind::kText, true, 0.2, false, 256},
      {2047, 13, PageKind::kPhoto, true, 3.5, false, 255},
      {2047, 13, PageKind::kPhoto, true, 250.0, false, 254},
      {2047, 40, PageKind::kNoise, false, 16.0, false, 7},
      // 1915 pairs leave 3830 bytes pending, and the white run after them
      // adds a count byte at every 255 blocks: the third new count byte
      // passes the pending limit, inside a stretch of blocks that only
      // extend the run. Then the same a block shorter and longer.
      {8 * (3830 + 800), 8, PageKind::kText, true, 16.0, false, 0, 8 * 3830},
      {8 * (3830 + 800), 16, PageKind::kText, true, 16.0, false, 0, 8 * 3829},
      {8 * (3830 + 800) + 5, 8, PageKind::kText, true, 16.0, false, 0, 8 * 3831},
  };
  for (const Case &cs : cases) {
    auto px = lumvextest::LumvexTestPage(cs.kind, cs.w, cs.h, cs.w + cs.h);
    // Whitened bands so runs open while busy blocks fill the buffer.
    for (uint32_t y = 0; y < cs.h; ++y) {
      for (uint32_t x = 0; x < cs.w; ++x) {
        uint8_t *p = &px[(static_cast<size_t>(y) * cs.w + x) * 3];
        if (cs.pairsBelow != 0) {
          std::memset(p, x < cs.pairsBelow && x / 16 % 2 ? 0 : 0xFF, 3);
        } else if (cs.dotEvery != 0) {
          if (x % (8 * cs.dotEvery) != 5 || y % 8 != 3) std::memset(p, 0xFF, 3);
        } else if (cs.pairs) {
          std::memset(p, x / 16 % 2 ? 0 : 0xFF, 3);
        } else if ((x / 64 + y / 8) % 3 == 0) {
          std::memset(p, 0xFF, 3);
        }
      }
    }
    LumvexParams params{cs.strip ? 1u : 0u, 0, cs.q};
    const Coded c = Code(px, cs.w, cs.h, &params);
    ASSERT_EQ(c.rc, 0);
    const auto want = DescribedStream(px, cs.w, cs.h, cs.strip, cs.q);
    ASSERT_EQ(c.bytes.size(), want.size()) << cs.w << " x " << cs.h << " q " << cs.q;
    EXPECT_TRUE(c.bytes == want) << cs.w << " x " << cs.h << " q " << cs.q;
    MustDecode(c.bytes);
  }
}

// The image's rows `stride` bytes apart, the bytes between them garbage,
// in a block of exactly the bytes the rows reach (no padding after the last
// row), so a read past a row's pixels shows in the stream or under the
// address sanitizer.
std::vector<uint8_t> Strided(const std::vector<uint8_t> &px, uint32_t w, uint32_t h,
                             uint32_t stride, uint32_t seed) {
  const size_t row = static_cast<size_t>(w) * 3;
  std::vector<uint8_t> out(static_cast<size_t>(stride) * (h - 1) + row);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(&out[static_cast<size_t>(y) * stride], &px[y * row], row);
  }
  return out;
}

// Blocks of one to three colours, every pixel's colour drawn at random:
// at low budgets they become palettes of 4-bit colours, where an odd count
// of levels ends in a pad nibble taken from the byte after the last colour's
// components, for a colour first met at a row's last pixel the next row's
// first byte.
std::vector<uint8_t> FewColours(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t x = seed * 2246822519u + 7;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  for (uint32_t by = 0; by < h; by += 8) {
    for (uint32_t bx = 0; bx < w; bx += 8) {
      uint32_t colours[3];
      for (auto &c : colours) c = next();
      const uint32_t k = 1 + next() % 3;
      for (uint32_t y = by; y < std::min(h, by + 8); ++y) {
        for (uint32_t xx = bx; xx < std::min(w, bx + 8); ++xx) {
          const uint32_t c = colours[next() % k];
          uint8_t *p = &px[(static_cast<size_t>(y) * w + xx) * 3];
          p[0] = static_cast<uint8_t>(c), p[1] = static_cast<uint8_t>(c >> 8);
          p[2] = static_cast<uint8_t>(c >> 16);
        }
      }
    }
  }
  return px;
}

TEST(LumvexStream, RowsAStrideApartCodeAsThePackedRows) {
  // Widths around the block and half-block edges, heights with short last
  // strips, both modes; the last pixel of every row is read with the byte
  // that follows it in the packed rows, never the padding.
  struct Case {
    uint32_t w, h;
    lumvextest::PageKind kind;
    bool strip;
    double q;
    bool few = false;  // FewColours instead of the page kind
  };
  using lumvextest::PageKind;
  const Case cases[] = {
      {13, 21, PageKind::kNoise, true, 4.0, true}, {64, 13, PageKind::kNoise, true, 6.0, true},
      {37, 45, PageKind::kNoise, false, 5.0, true}, {9, 8, PageKind::kNoise, true, 3.0, true},
      {1, 1, PageKind::kNoise, true, 16.0},     {1, 9, PageKind::kNoise, true, 300.0},
      {3, 17, PageKind::kPhoto, true, 16.0},    {4, 8, PageKind::kNoise, true, 300.0},
      {5, 13, PageKind::kNoise, true, 250.0},   {8, 16, PageKind::kNoise, true, 300.0},
      {12, 21, PageKind::kText, true, 16.0},    {13, 7, PageKind::kNoise, true, 200.0},
      {16, 64, PageKind::kPhoto, true, 16.0},   {301, 77, PageKind::kPhoto, true, 6.0},
      {517, 43, PageKind::kNoise, true, 260.0}, {640, 64, PageKind::kText, true, 16.0},
      {45, 33, PageKind::kNoise, false, 230.0}, {100, 70, PageKind::kPhoto, false, 16.0},
      {31, 40, PageKind::kNoise, false, 300.0},
  };
  for (const Case &cs : cases) {
    const auto px = cs.few ? FewColours(cs.w, cs.h, cs.w + cs.h)
                           : lumvextest::LumvexTestPage(cs.kind, cs.w, cs.h, cs.w * 7 + cs.h);
    LumvexParams params{cs.strip ? 1u : 0u, 0, cs.q};
    const Coded packed = Code(px, cs.w, cs.h, &params);
    ASSERT_EQ(packed.rc, 0);
    for (uint32_t pad : {0u, 1u, 5u, 13u}) {
      const uint32_t stride = cs.w * 3 + pad;
      const auto rows = Strided(px, cs.w, cs.h, stride, cs.w + pad);
      const uint64_t capacity = LumvexCompressBound(cs.w, cs.h, 3);
      std::vector<uint8_t> out(capacity);
      CoderImage image{cs.w, cs.h, rows.data()};
      CoderBuffer buffer{static_cast<uint32_t>(capacity), 0, out.data()};
      ASSERT_EQ(LumvexCompressRows(&image, stride, &buffer, 3, &params), 0);
      out.resize(buffer.used);
      EXPECT_TRUE(out == packed.bytes) << cs.w << " x " << cs.h << " pad " << pad;
    }
  }
  // A stride below the row's pixels is refused.
  const auto px = Solid(4, 2, 1, 2, 3);
  std::vector<uint8_t> out(LumvexCompressBound(4, 2, 3));
  CoderImage image{4, 2, px.data()};
  CoderBuffer buffer{static_cast<uint32_t>(out.size()), 0xDEAD, out.data()};
  EXPECT_EQ(LumvexCompressRows(&image, 11, &buffer, 3, nullptr), -2);
  EXPECT_EQ(buffer.used, 0xDEADu);
}

TEST(LumvexStream, ReusedCoderReadsWhatItsStripBufferKeeps) {
  // One object for a sequence of images, packed and strided, wide and then
  // narrower, with short last strips: the byte after a short strip's last
  // row is what the earlier strips and calls left in the kept buffer.
  struct Call {
    uint32_t w, h, pad;
    bool strip;
    double q;
  };
  const Call calls[] = {
      {301, 77, 0, true, 5.0}, {133, 13, 7, true, 4.0}, {69, 5, 0, true, 6.0},
      {69, 5, 2, true, 3.0},   {70, 3, 1, false, 5.0},  {20, 37, 0, false, 4.0},
      {400, 9, 4, true, 6.0},  {11, 1, 0, true, 5.0},   {40, 6, 3, true, 4.0},
  };
  std::vector<Call> all(std::begin(calls), std::end(calls));
  // Two strips or more, the last one short, at the low budgets where the
  // pad nibble shows: the byte after its last row comes from the strip
  // before it.
  for (double q : {2.0, 3.0, 4.0, 6.0, 9.0, 14.0, 20.0}) {
    for (uint32_t w : {8u, 16u, 21u, 40u}) all.push_back({w, 8 + 1 + w % 7, w % 3, true, q});
    all.push_back({24, 32 + 11, 1, false, q});
    // One strip after a call that ended in a short strip: below the short
    // strip's rows the buffer still holds the strip before it.
    all.push_back({16, 8 + 2, 0, true, q});
    all.push_back({16, 5, 1, true, q});
  }
  Lumvex coder;
  std::vector<uint8_t> kept;
  uint32_t seed = 1;
  for (const Call &c : all) {
    const auto px = FewColours(c.w, c.h, seed++);
    const uint32_t stride = c.w * 3 + c.pad;
    const auto rows = Strided(px, c.w, c.h, stride, seed);
    std::vector<uint8_t> out(LumvexCompressBound(c.w, c.h, 3));
    const LumvexParams params{c.strip ? 1u : 0u, 0, c.q};
    const int32_t n = coder.compressRows(rows.data(), stride, static_cast<int32_t>(c.w),
                                         static_cast<int32_t>(c.h), out.data(), 3, params,
                                         static_cast<uint32_t>(out.size()));
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    const auto want = DescribedStream(px, c.w, c.h, c.strip, c.q, &kept);
    EXPECT_TRUE(out == want) << c.w << " x " << c.h << " pad " << c.pad;
  }
}

TEST(LumvexStream, QualityZeroTakesTheDefaultOfTheComponentCount) {
  // Table: components -> the quality that 0.0 stands for. Busy content, so
  // a different grant changes the stream.
  struct Case {
    int comps;
    double quality;
  };
  for (const Case cs : {Case{1, 6.0}, Case{3, 16.0}, Case{4, 21.0}}) {
    const uint32_t w = 64, h = 24;
    const auto rgb = lumvextest::LumvexTestPage(lumvextest::PageKind::kPhoto, w, h);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * cs.comps);
    for (size_t i = 0; i < px.size(); ++i) px[i] = rgb[i % rgb.size()];
    auto code = [&](double q) {
      std::vector<uint8_t> out(LumvexCompressBound(w, h, cs.comps));
      Lumvex coder;
      const int32_t n = coder.compress(px.data(), w, h, out.data(), cs.comps,
                                       LumvexParams{1, 1, q}, static_cast<uint32_t>(out.size()));
      EXPECT_GT(n, 16);
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    };
    const auto zero = code(0.0);
    EXPECT_EQ(zero, code(cs.quality)) << cs.comps;
    EXPECT_NE(zero, code(cs.quality + 1.0)) << cs.comps;
    EXPECT_NE(zero, code(cs.quality - 1.0)) << cs.comps;
  }
}

}  // namespace
