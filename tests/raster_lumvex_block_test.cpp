// Lumvex block level: the writers' golden bytes, the analysis and the mode
// choice on single blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "raster/lumvex_block.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The red component sits in the lowest byte and the fourth byte stays 0. Arguments must fit in 8
// bits: a larger value would spill into the next component.
uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// A block from a colour function of (row, column), in block order.
std::vector<uint32_t> MakeBlock(const std::function<uint32_t(int, int)> &f) {
  // Block order puts the left 4 columns first, row by row, then the right 4, so each quadrant is a
  // run of 16 pixels: top left 0-15, bottom left 16-31, top right 32-47, bottom right 48-63. Row
  // 5, column 6 lands at 32 + 20 + 2 = 54.
  std::vector<uint32_t> b(64);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) b[32 * (c / 4) + 4 * r + (c % 4)] = f(r, c);
  }
  return b;
}

// Every mode bit is allowed and palettes may hold up to 8 colours. The remaining fields are 0, so
// none of the special behaviours they switch on applies.
const LumvexBlockParams kDriver = {0xFF, 8, 0, 0, 0, 0};

// A stand-in for the driver's pending buffer: blocks appended one after
// another, so a run's count byte is the byte before the next block.
struct Pending {
  uint8_t buf[4096];
  // This is the offset of the next block. While a run is open, its count is at buf[fill - 1], so
  // coders must be given buf + fill and not a scratch buffer.
  int fill = 0;
  bool run = false;
  Bytes last;  // the bytes of the last block
  // The coder has already written at buf + fill when this is called; adding only takes its
  // returned length into account. A return of 0 means that the block was absorbed by the open run,
  // which leaves `last` empty and the position unchanged.
  int add(int32_t n) {
    EXPECT_GE(n, 0);
    last.assign(buf + fill, buf + fill + n);
    fill += n;
    return n;
  }
  Bytes all() const { return Bytes(buf, buf + fill); }
};

class LumvexBlock : public ::testing::Test {
 protected:
  // The coder state is global and outlives a test, so the colour cache and the setup are renewed
  // before each one. Tests that need another component count or budget call the setup again
  // themselves.
  void SetUp() override {
    LumvexCacheInit();
    ASSERT_TRUE(LumvexSetupBlock(3, &kDriver, 16.0));
  }
  LumvexCoderState &st = g_lumvexState;
};

// ---- palette blocks, cache and runs --------------------------------------

TEST_F(LumvexBlock, FlatNewColourThenRunPast255) {
  // A colour that misses the cache costs a header and three colour bytes and opens no run. Its
  // repeat hits slot 0 and is written as header 0x09 with a count of 1, and from then on equal
  // blocks only raise that count.
  Pending p;
  const uint32_t c = Rgb(10, 20, 30);
  p.add(LumvexCodePalette(1, &c, nullptr, 16.0, p.buf + p.fill, &p.run));
  EXPECT_EQ(p.all(), (Bytes{0x01, 10, 20, 30}));
  EXPECT_FALSE(p.run);
  EXPECT_EQ(st.cache[0] & 0xFFFFFF, c);
  p.add(LumvexCodePalette(1, &c, nullptr, 16.0, p.buf + p.fill, &p.run));
  EXPECT_EQ(p.last, (Bytes{0x09, 0x01}));
  EXPECT_TRUE(p.run);
  // These 253 repeats take the count from 1 to 254 without adding output.
  for (int i = 0; i < 253; ++i) {
    ASSERT_EQ(LumvexCodePalette(1, &c, nullptr, 16.0, p.buf + p.fill, &p.run), 0);
  }
  EXPECT_EQ(p.buf[p.fill - 1], 254);
  // The count byte cannot pass 255. The block that brings it to 255 also appends a new byte of 0,
  // hence the return of 1, and the following block counts up in that new byte while the run stays
  // open.
  EXPECT_EQ(p.add(LumvexCodePalette(1, &c, nullptr, 16.0, p.buf + p.fill, &p.run)), 1);
  EXPECT_EQ(p.buf[p.fill - 2], 255);
  EXPECT_EQ(p.buf[p.fill - 1], 0);
  EXPECT_EQ(LumvexCodePalette(1, &c, nullptr, 16.0, p.buf + p.fill, &p.run), 0);
  EXPECT_EQ(p.buf[p.fill - 1], 1);
  EXPECT_TRUE(p.run);
}

// In a palette header the low three bits give the size, and a hit in cache slot n sets bit 3 + n.
// White in slot 0 gives 0x09 and black gives 0x21, bit 5. Black differs from the running colour,
// so it starts a fresh count of 1.
TEST_F(LumvexBlock, InitialCacheHitsWhiteAndBlack) {
  Pending p;
  const uint32_t white = 0xFFFFFFFFu, black = 0;
  p.add(LumvexCodePalette(1, &white, nullptr, 16.0, p.buf + p.fill, &p.run));
  EXPECT_EQ(p.last, (Bytes{0x09, 0x01}));
  p.add(LumvexCodePalette(1, &black, nullptr, 16.0, p.buf + p.fill, &p.run));
  EXPECT_EQ(p.last, (Bytes{0x21, 0x01}));
  // Slot 1 is white with a fourth byte of 0: the fourth byte does not
  // count with 3 components, so white would also have matched it; slot 0
  // comes first.
}

TEST_F(LumvexBlock, WhiteAndRedPaletteUsesTheCacheAndFillsIt) {
  const uint32_t colours[2] = {0xFFFFFFu, Rgb(255, 0, 0)};
  uint8_t idx[64];
  for (int i = 0; i < 64; ++i) idx[i] = i < 32 ? 0 : 1;  // left white, right red
  Pending p;
  p.add(LumvexCodePalette(2, colours, idx, 12.0, p.buf, &p.run));
  // Header 0x0A is size 2 plus the hit bit of slot 0 for white. Eight index bytes follow, 32 zero
  // bits for the left half and 32 one bits for the right, and only the missed colour, red, is
  // spelled out: 1 + 8 + 3 = 12 bytes.
  EXPECT_EQ(p.all(), (Bytes{0x0A, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(st.cache[1] & 0xFFFFFF, Rgb(255, 0, 0));
  EXPECT_FALSE(p.run);
  // Red is now a hit in slot 1.
  const uint32_t red = Rgb(255, 0, 0);
  Pending q;
  q.add(LumvexCodePalette(1, &red, nullptr, 16.0, q.buf, &q.run));
  EXPECT_EQ(q.all(), (Bytes{0x11, 0x01}));
}

TEST_F(LumvexBlock, MissedColoursAtLowBudgetAreFourBitAndLeaveTheCache) {
  // At a budget of 4.0 the colour is reduced to one nibble per component: header, two nibbles,
  // then one nibble and padding. The levels are not simply the top nibbles, since 100 is 0x64 but
  // gets level 5. The cache must keep its exact colours, so it is compared as a whole before and
  // after.
  const uint32_t c = Rgb(100, 150, 200);
  uint32_t before[4];
  std::memcpy(before, st.cache, sizeof before);
  Pending p;
  p.add(LumvexCodePalette(1, &c, nullptr, 4.0, p.buf, &p.run));
  ASSERT_EQ(p.fill, 3);
  EXPECT_EQ(p.buf[0], 0x0F);
  EXPECT_EQ(p.buf[1], 0x57);   // levels 5 and 7
  EXPECT_EQ(p.buf[2] >> 4, 11);  // level 11, then the pad nibble
  EXPECT_EQ(0, std::memcmp(before, st.cache, sizeof before));
}

TEST_F(LumvexBlock, SevenAndEightColoursTakeThePrefix) {
  uint32_t colours[8];
  for (int i = 0; i < 8; ++i) colours[i] = Rgb(10 + i, 20, 30);
  uint8_t idx[64];
  for (int i = 0; i < 64; ++i) idx[i] = static_cast<uint8_t>(i % 8);
  Pending p;
  // Three header bits cannot express 8, so sizes 7 and 8 both begin with 0x07 and a second byte
  // tells them apart: 0x00 for eight, 0x07 for seven. Both use 3-bit indices, 64 * 3 / 8 = 24
  // bytes, followed by three bytes per colour.
  p.add(LumvexCodePalette(8, colours, idx, 1000.0, p.buf, &p.run));
  ASSERT_GE(p.fill, 2);
  EXPECT_EQ(p.buf[0], 0x07);
  EXPECT_EQ(p.buf[1], 0x00);
  EXPECT_EQ(p.fill, 2 + 24 + 24);
  // Indices 0..7 repeated: 3 bits each, 24-bit groups 0x053977.
  EXPECT_EQ(p.buf[2], 0x05);
  EXPECT_EQ(p.buf[3], 0x39);
  EXPECT_EQ(p.buf[4], 0x77);

  // The first palette may have left some of these colours in the cache. Without a reset they could
  // be hits, which would shorten the second stream.
  LumvexCacheInit();
  for (int i = 0; i < 64; ++i) idx[i] = static_cast<uint8_t>(i % 7);
  Pending q;
  q.add(LumvexCodePalette(7, colours, idx, 1000.0, q.buf, &q.run));
  EXPECT_EQ(q.buf[0], 0x07);
  EXPECT_EQ(q.buf[1], 0x07);
  EXPECT_EQ(q.fill, 2 + 24 + 21);
}

TEST_F(LumvexBlock, IndexPackingForEveryPaletteSize) {
  // Table: palette size -> expected index bytes for indices i % n.
  struct Case {
    int n;
    int bytes;
    Bytes head;
  };
  // The first index of a group has the highest weight. Size 3 packs five indices per byte with
  // weights 81, 27, 9, 3, 1, so 0, 1, 2, 0, 1 gives 46, and 64 indices need 13 bytes. Sizes 5 and
  // 6 share base 6 with three per byte, so 3, 4, 0 gives 132, and they need 22 bytes.
  const Case cases[] = {
      {2, 8, {0x55, 0x55}},
      {3, 13, {81 * 0 + 27 * 1 + 9 * 2 + 3 * 0 + 1, 81 * 2 + 27 * 0 + 9 * 1 + 3 * 2 + 0}},
      {4, 16, {0x1B, 0x1B}},
      {5, 22, {36 * 0 + 6 * 1 + 2, 36 * 3 + 6 * 4 + 0}},
      {6, 22, {36 * 0 + 6 * 1 + 2, 36 * 3 + 6 * 4 + 5}},
  };
  for (const Case &cs : cases) {
    // The cache is renewed for each size because the colours repeat between cases. A hit would set
    // header bits and drop colour bytes, and the checks below expect the plain size as header and
    // all colours written.
    LumvexCacheInit();
    uint32_t colours[8];
    for (int i = 0; i < 8; ++i) colours[i] = Rgb(40 + i, 50, 60);
    uint8_t idx[64];
    for (int i = 0; i < 64; ++i) idx[i] = static_cast<uint8_t>(i % cs.n);
    Pending p;
    p.add(LumvexCodePalette(cs.n, colours, idx, 1000.0, p.buf, &p.run));
    EXPECT_EQ(p.fill, 1 + cs.bytes + 3 * cs.n) << cs.n;
    EXPECT_EQ(p.buf[0], cs.n) << cs.n;
    EXPECT_EQ(Bytes(p.buf + 1, p.buf + 3), cs.head) << cs.n;
  }
  // The last byte of base 3 holds indices 60-63; of base 6, index 63.
  LumvexCacheInit();
  uint32_t colours[6];
  for (int i = 0; i < 6; ++i) colours[i] = Rgb(40 + i, 50, 60);
  uint8_t idx[64] = {};
  idx[60] = 1, idx[61] = 2, idx[62] = 0, idx[63] = 2;
  Pending p;
  p.add(LumvexCodePalette(3, colours, idx, 1000.0, p.buf, &p.run));
  // A short final group keeps the weights of a full one: index 63 is the fourth of its group and
  // counts times 3, not times 1. The byte is 81 + 54 + 0 + 6 = 141, at offset 1 + 12.
  EXPECT_EQ(p.buf[13], 81 * 1 + 27 * 2 + 9 * 0 + 3 * 2);
  LumvexCacheInit();
  std::memset(idx, 0, sizeof idx);
  idx[0] = 0, idx[1] = 1, idx[2] = 2, idx[3] = 3, idx[4] = 4, idx[63] = 5;
  Pending q;
  q.add(LumvexCodePalette(6, colours, idx, 1000.0, q.buf, &q.run));
  // Twenty-one full groups cover indices 0-62, so index 63 stands alone in the last byte and still
  // takes the leading weight 36.
  EXPECT_EQ(q.buf[22], 36 * 5);
}

TEST_F(LumvexBlock, RawAndFourBitSizesByComponentCount) {
  std::vector<uint32_t> blk(64);
  // Pixel 0 is 0x01020304, whose lowest byte is 4; that is the byte expected right after the
  // header.
  for (int i = 0; i < 64; ++i) blk[i] = 0x01020304u * static_cast<uint32_t>(i + 1);
  struct Case {
    int components, raw, fourBit;
  };
  for (const Case cs : {Case{3, 193, 97}, Case{4, 257, 129}, Case{1, 65, 33}}) {
    // The writer gets no component count as an argument and takes it from the coder state, so the
    // setup must precede each case. Sizes follow as 1 + 64 * n raw and 1 + 32 * n at 4 bits: 193
    // and 97 for three components.
    ASSERT_TRUE(LumvexSetupBlock(cs.components, &kDriver, 16.0));
    uint8_t out[300];
    bool run = true;
    EXPECT_EQ(LumvexCodeRaw4Bit(blk.data(), 2, out, &run), cs.raw);
    EXPECT_EQ(out[0], 0x7F);
    EXPECT_FALSE(run);
    EXPECT_EQ(out[1], 0x04);  // pixel 0, component 0
    EXPECT_EQ(LumvexCodeRaw4Bit(blk.data(), 4, out, &run), cs.fourBit);
    EXPECT_EQ(out[0], 0x57);
  }
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  bool run = false;
  // Only 2 and 4 are accepted as the mode here. Another value returns -1 before anything is
  // written, which the filler byte 0xEE proves.
  EXPECT_EQ(LumvexCodeRaw4Bit(blk.data(), 3, out, &run), -1);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(LumvexBlock, QuadrantAndCellColours) {
  // Quadrant colours: Q0, Q2, Q1, Q3 = top left, top right, bottom left,
  // bottom right.
  auto blk = MakeBlock([](int r, int c) { return Rgb(r < 4 ? 10 : 20, c < 4 ? 30 : 40, 0x7F); });
  uint32_t quad[4];
  // The means come out in reading order, with top right second, whereas the pixels of the block
  // have the bottom left quadrant second.
  LumvexQuadMeans(blk.data(), quad);
  EXPECT_EQ(quad[0] & 0xFFFFFF, Rgb(10, 30, 0x7F));
  EXPECT_EQ(quad[1] & 0xFFFFFF, Rgb(10, 40, 0x7F));
  EXPECT_EQ(quad[2] & 0xFFFFFF, Rgb(20, 30, 0x7F));
  EXPECT_EQ(quad[3] & 0xFFFFFF, Rgb(20, 40, 0x7F));
  uint8_t out[80];
  bool run = true;
  // Four colours of three bytes and a header make 13 bytes. The 4-bit form below packs the same
  // twelve components into 6 bytes, for 7 in all. Both must close a run that was open.
  EXPECT_EQ(LumvexCodeQuadColors(quad, 0.0, out, &run, false), 13);
  EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x67, 10, 30, 0x7F, 10, 40, 0x7F}));
  EXPECT_FALSE(run);
  // 4-bit: levels of the values with their low 4 bits cleared: 0x7F is
  // written as Q(0x70) = 5, not Q(0x7F) = 6.
  EXPECT_EQ(LumvexCodeQuadColors(quad, 0.0, out, &run, true), 7);
  EXPECT_EQ(out[0], 0x5F);
  EXPECT_EQ(out[1], 0x00);  // 10 -> Q(0x00) = 0, 30 -> Q(0x10) = 0
  EXPECT_EQ(out[2] >> 4, 5);

  // Cell means round: (sum + 2) >> 2.
  auto cellsBlk = MakeBlock([](int r, int c) { return Rgb(r * 8 + c, 0, 0); });
  uint32_t cells[16];
  LumvexCellMeans(cellsBlk.data(), cells);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Cell (i, j) covers rows 2i and 2i + 1 and columns 2j and 2j + 1. For the first cell the
      // sum is 0 + 1 + 8 + 9 = 18, and (18 + 2) >> 2 is 5, where plain truncation would give 4.
      const int sum = (16 * i + 2 * j) + (16 * i + 2 * j + 1) + (16 * i + 8 + 2 * j) +
                      (16 * i + 8 + 2 * j + 1);
      EXPECT_EQ(cells[4 * i + j] & 0xFF, static_cast<uint32_t>((sum + 2) >> 2));
    }
  }
  // Sixteen cells of three components take 48 bytes after the header, or 24 when each component is
  // a nibble.
  EXPECT_EQ(LumvexCodeMode64(cells, 0.0, out, &run, false), 49);
  EXPECT_EQ(out[0], 0x77);
  EXPECT_EQ(LumvexCodeMode64(cells, 0.0, out, &run, true), 25);
  EXPECT_EQ(out[0], 0x6F);
}

// ---- analysis ------------------------------------------------------------

TEST_F(LumvexBlock, FlatBlockAnalysis) {
  auto blk = MakeBlock([](int, int) { return Rgb(7, 8, 9); });
  LumvexRegionStats(blk.data(), st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  for (int r = 0; r < 9; ++r) {
    EXPECT_EQ(st.ranges[r], 0);
    EXPECT_EQ(st.rangeComponents[r], 0);
    for (int k = 0; k < 4; ++k) {
      // With all values equal, the first pixel of a region in block order stays the extreme.
      // Quadrant r starts at 16 * r, the right half at 32 and the bottom half at 16; the left
      // half, the top half and the whole block start at 0.
      EXPECT_EQ(st.minPixel[r][k], r < 4 ? 16 * r : (r == 5 ? 32 : (r == 7 ? 16 : 0)));
    }
  }
  EXPECT_EQ(LumvexEdgeStrength(blk.data(), 8, 8), 0);
  uint32_t colours[9];
  uint8_t idx[64];
  EXPECT_EQ(LumvexMaskedPaletteBlock(blk.data(), 8, colours, idx, 0), 1);
}

TEST_F(LumvexBlock, BlackLeftWhiteRightAnalysis) {
  auto blk = MakeBlock([](int, int c) { return c < 4 ? 0u : 0xFFFFFFu; });
  LumvexRegionStats(blk.data(), st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  // Regions 0-3 are the quadrants, 4 and 5 the left and right halves, 6 and 7 the top and bottom
  // halves, 8 the whole block. The black-white border runs down the middle, so only the last three
  // contain both colours.
  const int32_t want[9] = {0, 0, 0, 0, 0, 0, 255, 255, 255};
  for (int r = 0; r < 9; ++r) EXPECT_EQ(st.ranges[r], want[r]) << r;
  EXPECT_EQ(LumvexEdgeStrength(blk.data(), 8, 8), 255);
}

TEST_F(LumvexBlock, RangeComponentPrefersTheLowerOnTies) {
  // Components 0 and 2 both span 0 to 70, and the lower one is reported. In the second block
  // component 0 spans only 7, so the tie is between 1 and 2 and goes to 1.
  auto blk = MakeBlock([](int r, int) { return Rgb(r * 10, 0, r * 10); });
  LumvexRegionStats(blk.data(), st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  EXPECT_EQ(st.ranges[8], 70);
  EXPECT_EQ(st.rangeComponents[8], 0);
  blk = MakeBlock([](int r, int) { return Rgb(r, r * 10, r * 10); });
  LumvexRegionStats(blk.data(), st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  EXPECT_EQ(st.rangeComponents[8], 1);
}

TEST_F(LumvexBlock, PaletteLevels) {
  // Pixels that differ only in the fourth byte are one entry with 3
  // components, and the entry's fourth byte is cleared.
  uint32_t px[2] = {0x11223344u, 0x99223344u};
  uint32_t colours[9];
  uint8_t idx[2];
  EXPECT_EQ(LumvexMaskedPalette(px, 2, 8, 0, colours, idx), 1);
  EXPECT_EQ(colours[0], 0x00223344u);
  // Level 4: 0x30 and 0x3F are equal, 0x2F and 0x30 are not.
  uint32_t a[2] = {0x30, 0x3F}, b[2] = {0x2F, 0x30};
  EXPECT_EQ(LumvexMaskedPalette(a, 2, 8, 4, colours, idx), 1);
  EXPECT_EQ(colours[0], 0x00080838u);  // top 4 bits kept, half (8) added
  EXPECT_EQ(LumvexMaskedPalette(b, 2, 8, 4, colours, idx), 2);
  // Limit 2 over three colours.
  auto blk = MakeBlock([](int r, int) { return Rgb(r % 3, 0, 0); });
  uint8_t idx64[64];
  // Too many colours yield 0 and not a cut-off palette, so callers can use the count as the test
  // for whether the palette fits.
  EXPECT_EQ(LumvexMaskedPaletteBlock(blk.data(), 2, colours, idx64, 0), 0);
  EXPECT_EQ(LumvexMaskedPaletteBlock(blk.data(), 3, colours, idx64, 0), 3);
  // The range palette keeps each entry's extremes; colours are their mean.
  auto rb = MakeBlock([](int r, int c) { return Rgb(0x40 + r, c < 4 ? 0x10 : 0x90, 0); });
  EXPECT_EQ(LumvexRangePaletteBlock(rb.data(), 8, colours, idx64, 4), 2);
  // Rows 0-7 give 0x40 to 0x47, which agree in their top 4 bits and share an entry. The mean of
  // the extremes truncates: (0x40 + 0x47) >> 1 = 0x43. Pixel 32 is the first of the right half and
  // so belongs to the second entry.
  EXPECT_EQ(colours[0] & 0xFFFFFF, Rgb(0x43, 0x10, 0));
  EXPECT_EQ(idx64[32], 1);
}

TEST_F(LumvexBlock, TolerancePaletteAndMerges) {
  uint32_t px[4] = {Rgb(10, 10, 10), Rgb(25, 10, 10), Rgb(26, 10, 10), Rgb(40, 40, 40)};
  uint32_t mx[9], mn[9];
  uint8_t idx[4];
  // 25 joins [10, 10] (25 - 10 < 16); 26 does not (26 - 10 = 16).
  EXPECT_EQ(LumvexTolerancePalette(px, 4, 8, mx, mn, idx), 3);
  EXPECT_EQ(idx[1], 0);
  EXPECT_EQ(idx[2], 1);
  EXPECT_EQ(LumvexTolerancePalette(px, 4, 2, mx, mn, idx), 0);

  uint32_t a[4] = {Rgb(1, 2, 3), Rgb(4, 5, 6)};
  const uint32_t b[2] = {Rgb(7, 8, 9), Rgb(1, 2, 3)};
  uint8_t run[3] = {0, 1, 0};
  // The indices passed in refer to the second palette and are rewritten to the merged one. Its
  // entry 0 is new and is appended as entry 2, its entry 1 equals entry 0 of the first palette, so
  // 0, 1, 0 becomes 2, 0, 2. The first array needs spare room for what is appended.
  EXPECT_EQ(LumvexMergeMasked(a, 2, 0, b, 2, run, 3, 4, 0), 3);
  EXPECT_EQ(a[2], Rgb(7, 8, 9));
  EXPECT_EQ(run[0], 2);
  EXPECT_EQ(run[1], 0);
  const uint32_t fresh[1] = {Rgb(99, 99, 99)};
  uint8_t run2[1] = {0};
  EXPECT_EQ(LumvexMergeMasked(a, 3, 0, fresh, 1, run2, 1, 3, 0), 0);  // no room
}

TEST_F(LumvexBlock, RegionStatsAndEdgeMatchAPlainScan) {
  // The statistics as described: a scan of each quadrant in block order
  // (strictly smaller or larger values move the extreme), regions combined
  // preferring the first; the edge over all adjacent pairs. Random blocks
  // with few values (many ties) and with any values, for every class.
  uint32_t seed = 99;
  auto rnd = [&seed]() {
    // The seed is fixed and kept by reference, so a failure repeats exactly. It must not be 0,
    // because shifts and exclusive-ors would then yield 0 forever.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (int components : {3, 4, 1}) {
    ASSERT_TRUE(LumvexSetupBlock(components, &kDriver, 16.0));
    const uint32_t present = LumvexPresentMask();
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<uint32_t> blk(64);
      // Even trials restrict each byte to 0, 60, 120 or 180, which forces many ties. The product
      // stays below 256, so no byte carries into its neighbour.
      for (auto &v : blk) v = trial % 2 ? rnd() : (rnd() & 0x03030303u) * 60;
      uint8_t mn[9][4], mx[9][4];
      int32_t ranges[9], comps[9];
      LumvexRegionStats(blk.data(), mn, mx, ranges, comps);
      // A -1 ends the list of quadrants; the zeros the compiler fills in behind it are not
      // reached. The last row uses all four places and ends by the loop bound.
      const int regions[9][4] = {{0, -1}, {1, -1}, {2, -1}, {3, -1}, {0, 1, -1},
                                 {2, 3, -1}, {0, 2, -1}, {1, 3, -1}, {0, 1, 2, 3}};
      for (int r = 0; r < 9; ++r) {
        int best = -1, bestComp = 0;
        for (int k = 0; k < 4; ++k) {
          int lo = 256, hi = -1, loPix = -1, hiPix = -1;
          for (int qi = 0; qi < 4 && regions[r][qi] >= 0; ++qi) {
            for (int i = 16 * regions[r][qi]; i < 16 * regions[r][qi] + 16; ++i) {
              const int v = (blk[i] >> (8 * k)) & 0xFF;
              if (v < lo) lo = v, loPix = i;
              if (v > hi) hi = v, hiPix = i;
            }
          }
          ASSERT_EQ(mn[r][k], loPix) << "region " << r << " byte " << k;
          ASSERT_EQ(mx[r][k], hiPix) << "region " << r << " byte " << k;
          // Extremes are checked for all four bytes, but only bytes set in the present mask
          // compete for the range. The strict comparison leaves ties with the lower component.
          if (((present >> (8 * k)) & 0xFF) && hi - lo > best) best = hi - lo, bestComp = k;
        }
        ASSERT_EQ(ranges[r], best);
        ASSERT_EQ(comps[r], bestComp);
      }
      int e = 0;
      for (int row = 0; row < 8; ++row) {
        for (int c = 0; c < 8; ++c) {
          const uint32_t a = blk[32 * (c / 4) + 4 * row + c % 4];
          // Looking only right and down visits each adjacent pair once. The neighbour's index is
          // computed afresh because a step across the middle column jumps to the other half of the
          // block array.
          const int nb[2][2] = {{row, c + 1}, {row + 1, c}};
          for (const auto &n : nb) {
            if (n[0] > 7 || n[1] > 7) continue;
            const uint32_t b = blk[32 * (n[1] / 4) + 4 * n[0] + n[1] % 4];
            for (int k = 0; k < 4; ++k) {
              if (!((present >> (8 * k)) & 0xFF)) continue;
              e = std::max(e, std::abs(static_cast<int>((a >> (8 * k)) & 0xFF) -
                                       static_cast<int>((b >> (8 * k)) & 0xFF)));
            }
          }
        }
      }
      ASSERT_EQ(LumvexEdgeStrength(blk.data(), 8, 8), e);
    }
  }
}

// ---- two-colour blocks ---------------------------------------------------

TEST_F(LumvexBlock, TwoColourHalvesSelectorLed) {
  auto blk = MakeBlock([](int, int c) { return c < 4 ? 0u : 0xFFFFFFu; });
  LumvexRegionStats(blk.data(), st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  LumvexPrepTwoColour(blk.data(), 4, st.rangeComponents, st.minPixel, st.maxPixel,
                      st.selectors, st.pairs);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(st.selectors[i], 1);
  uint8_t out[64];
  bool run = true;
  // The eight selector bytes come first and the colours follow, with no code byte. The right half
  // is written with complemented selectors and its white first, so selector 0 still means white
  // there. Two pairs of full colours take 12 bytes, 20 in all.
  const int32_t n = LumvexCodeMode128(4, 0.0, st.selectors, out, &run, st.pairs, false, false);
  EXPECT_EQ(Bytes(out, out + n),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                   0xFF, 0, 0, 0}));
  EXPECT_FALSE(run);
}

TEST_F(LumvexBlock, TwoColourCodeByteForms) {
  // Whole block, full colours, no near check: 0x00, 6 colour bytes, 8
  // selector bytes.
  auto blk = MakeBlock([](int r, int c) { return (r + c) % 2 ? Rgb(200, 10, 10) : Rgb(10, 10, 200); });
  // The order is fixed: the statistics find the extreme pixels, the preparation splits each region
  // between them into selectors and a colour pair, and the writer only packs those results.
  LumvexRegionStats(blk.data(), st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  LumvexPrepTwoColour(blk.data(), 8, st.rangeComponents, st.minPixel, st.maxPixel,
                      st.selectors, st.pairs);
  uint8_t out[64];
  bool run = false;
  EXPECT_EQ(LumvexCodeMode128(8, 0.0, st.selectors, out, &run, st.pairs, false, false), 15);
  EXPECT_EQ(out[0], 0x00);

  // Quadrants, near check, 4-bit colours, all pairs near: 0x78, 12 colour
  // bytes, one selector byte per quadrant.
  auto soft = MakeBlock([](int r, int c) { return Rgb(100 + (r + c) % 2 * 10, 50, 50); });
  LumvexRegionStats(soft.data(), st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  LumvexPrepTwoColour(soft.data(), 0, st.rangeComponents, st.minPixel, st.maxPixel,
                      st.selectors, st.pairs);
  // The colours of each pair are 10 apart, so every quadrant counts as near and needs one selector
  // byte instead of two. With four pairs in nibbles that is 1 + 12 + 4 = 17.
  EXPECT_EQ(LumvexCodeMode128(0, 0.0, st.selectors, out, &run, st.pairs, true, true), 17);
  EXPECT_EQ(out[0], 0x78);
}

TEST_F(LumvexBlock, NearPairBoundary) {
  // Pairs set directly: differ by 16 in one component -> near (thin
  // quadrant, one selector byte); by 17 -> not.
  uint8_t sel[64] = {};
  uint8_t out[64];
  bool run = false;
  for (int diff : {16, 17}) {
    uint32_t pairs[8] = {Rgb(100, 100, 100), Rgb(100 + diff, 90, 100)};
    const int32_t n = LumvexCodeMode128(8, 0.0, sel, out, &run, pairs, false, true);
    EXPECT_EQ(out[0], 0x20);
    EXPECT_EQ(n, diff == 16 ? 1 + 6 + 4 : 1 + 6 + 8) << diff;
  }
}

TEST_F(LumvexBlock, SplitWithOneComponentUsesOnlyByteZero) {
  ASSERT_TRUE(LumvexSetupBlock(1, &kDriver, 16.0));
  uint32_t px[16];
  // Odd pixels have their upper bytes set to 255. If those bytes took part in the distance, they
  // would disturb a split that should depend on 10 against 200 alone.
  for (int i = 0; i < 16; ++i) px[i] = (i < 8 ? 10u : 200u) | (i % 2 ? 0xFFFFFF00u : 0u);
  uint8_t sel[16];
  uint32_t sums[2][4] = {}, counts[2] = {};
  LumvexSplitTwo(px, sel, 16, 0, &px[0], &px[8], sums, counts);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sel[i], i < 8 ? 0 : 1) << i;
  EXPECT_EQ(counts[0], 8u);
  EXPECT_EQ(sums[0][0], 80u);
  // Of the eight pixels in cluster 0, four are odd, each adding 255 to byte 1.
  EXPECT_EQ(sums[0][1], 4u * 255u);  // other bytes still enter the sums
}

// ---- mode choice ---------------------------------------------------------

TEST_F(LumvexBlock, FirstFlatBlockIsAnExactPaletteOfOne) {
  ASSERT_TRUE(LumvexSetupBlock(3, &kDriver, 16.0));
  // With three components a palette of 2 needs a budget above 15 for exact colours or above 12 for
  // coarse ones, and a palette of 3 needs more than 23 or 19. At 16 both limits are therefore 2.
  EXPECT_EQ(st.exactLimit, 2);
  EXPECT_EQ(st.coarseLimit, 2);
  EXPECT_EQ(LumvexRawOrFourBit(&kDriver, 16.0), 0);
  auto blk = MakeBlock([](int, int) { return Rgb(1, 2, 3); });
  Pending p;
  p.add(LumvexEncodeBlock(blk.data(), &kDriver, 16.0, p.buf, &p.run, 3));
  EXPECT_EQ(p.all(), (Bytes{0x01, 1, 2, 3}));
}

TEST_F(LumvexBlock, FourFlatQuadrantsBecomeAWholeBlockPair) {
  // Q0 red, Q2 green (top right), Q1 blue (bottom left), Q3 white. The
  // split runs along byte 0 from the first blue pixel to the first red
  // one: blue alone is cluster 0; red, green and white average to
  // (170, 170, 85).
  auto blk = MakeBlock([](int r, int c) {
    if (r < 4) return c < 4 ? Rgb(255, 0, 0) : Rgb(0, 255, 0);
    return c < 4 ? Rgb(0, 0, 255) : Rgb(255, 255, 255);
  });
  Pending p;
  p.add(LumvexEncodeBlock(blk.data(), &kDriver, 16.0, p.buf, &p.run, 3));
  // Four colours exceed both palette limits of 2, and 16 is below the 20 needed to keep halves, so
  // one pair serves the whole block. The selectors follow block order: red 1, blue 0, green 1,
  // white 1, two bytes each.
  EXPECT_EQ(p.all(), (Bytes{0x00, 0, 0, 255, 170, 170, 85, 0xFF, 0xFF, 0, 0, 0xFF,
                            0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(st.layout, 8);
  EXPECT_EQ(st.edge, 255);
}

TEST_F(LumvexBlock, LowBudgetFlatBlockIsModeEight) {
  ASSERT_TRUE(LumvexSetupBlock(3, &kDriver, 3.5));
  EXPECT_EQ(st.exactLimit, 0);
  EXPECT_EQ(st.coarseLimit, 1);
  // Nearly flat (R[8] = 4 < 6): the middle colour, 4-bit since 5 > 3.5.
  auto blk = MakeBlock([](int r, int) { return Rgb(100 + (r % 5), 150, 200); });
  Pending p;
  p.add(LumvexEncodeBlock(blk.data(), &kDriver, 3.5, p.buf, &p.run, 3));
  ASSERT_EQ(p.fill, 3);
  EXPECT_EQ(p.buf[0], 0x0F);
  EXPECT_EQ(st.middle & 0xFFFFFF, Rgb(102, 150, 200));
}

TEST_F(LumvexBlock, RawOrFourBitThresholds) {
  struct Case {
    double budget;
    int32_t want;
  };
  // A budget equal to the size is refused; it has to be larger. Where 4-bit is allowed too, raw
  // needs 1000 more than its 193 bytes. The raw-only parameters below drop that surcharge.
  for (const Case cs : {Case{97.0, 0}, Case{97.5, 4}, Case{1193.0, 4}, Case{1193.5, 2}}) {
    EXPECT_EQ(LumvexRawOrFourBit(&kDriver, cs.budget), cs.want) << cs.budget;
  }
  const LumvexBlockParams rawOnly = {kLumvexRaw, 8, 0, 0, 0, 0};
  EXPECT_EQ(LumvexRawOrFourBit(&rawOnly, 193.5), 2);
  EXPECT_EQ(LumvexRawOrFourBit(&rawOnly, 193.0), 0);
}

TEST_F(LumvexBlock, LayoutEstimate) {
  // R[8] = 31: whole block.
  auto blk = MakeBlock([](int r, int c) { return Rgb((r * 8 + c) * 31 / 63, 0, 0); });
  Pending p;
  p.add(LumvexEncodeBlock(blk.data(), &kDriver, 16.0, p.buf, &p.run, 3));
  EXPECT_EQ(st.ranges[8], 31);
  EXPECT_EQ(st.layoutEstimate, 8);
  // Halves below 64 on the left and right, the top half 64: left and
  // right.
  blk = MakeBlock([](int r, int c) {
    if (c < 4) return Rgb(r < 4 ? (c == 0 && r == 0 ? 0 : 5) : 40, 0, 0);
    return Rgb(r < 4 ? (c == 7 && r == 0 ? 64 : 30) : 24 + c, 0, 0);
  });
  Pending q;
  q.add(LumvexEncodeBlock(blk.data(), &kDriver, 16.0, q.buf, &q.run, 3));
  EXPECT_EQ(st.ranges[6], 64);
  EXPECT_LT(st.ranges[4], 64);
  EXPECT_LT(st.ranges[5], 64);
  EXPECT_EQ(st.layoutEstimate, 4);
}

TEST_F(LumvexBlock, HalvesPairColoursSwitchToFourBitBelowTheThreshold) {
  // A busy block (R[8] > 96) with calm halves: layout 4 stays; at exactly
  // T[13] - 1.0 = 20 the colours are full (selector-led form), just below
  // they are 4-bit (code byte 0x48).
  auto blk = MakeBlock([](int r, int c) {
    return c < 4 ? Rgb(10 + 12 * (c % 2) + r * 5, 0, 0) : Rgb(150 + 12 * (c % 2) + r * 5, 0, 0);
  });
  Pending p;
  p.add(LumvexEncodeBlock(blk.data(), &kDriver, 20.0, p.buf, &p.run, 3));
  EXPECT_EQ(st.layout, 4);
  EXPECT_GE(p.buf[0], 0x80);
  EXPECT_EQ(p.fill, 20);
  Pending q;
  q.add(LumvexEncodeBlock(blk.data(), &kDriver, 19.999, q.buf, &q.run, 3));
  EXPECT_EQ(st.layout, 4);
  // Bit 0x20 is masked off because the near-pair check can set it independently of the colour
  // depth tested here.
  EXPECT_EQ(q.buf[0] & ~0x20, 0x48);
}

TEST_F(LumvexBlock, FailuresPrintTheirMessage) {
  auto blk = MakeBlock([](int r, int c) { return Rgb(r * 30, c * 30, 0); });
  uint8_t out[300];
  bool run = false;
  testing::internal::CaptureStdout();
  // The three messages come from separate stages: a component count of 2, a parameter set under
  // which no mode fits (the exact palette limit is 0 at this budget), and a mode number outside
  // the eight single-bit values. Each returns -1.
  EXPECT_EQ(LumvexEncodeBlock(blk.data(), &kDriver, 16.0, out, &run, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Only 1, 3 or 4 colors supported\n");

  auto nine = MakeBlock([](int r, int c) { return Rgb((r * 8 + c) % 9 * 20, 0, 0); });
  const LumvexBlockParams exactOnly = {kLumvexExact, 8, 0, 0, 0, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(LumvexEncodeBlock(nine.data(), &exactOnly, 1.0, out, &run, 3), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal error: could not select mode\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(LumvexSelectMode(blk.data(), 16.0, out, &run, 3, false, false, false, false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal Mode Selection Error\n");
}

}  // namespace

// ---- mode choice against a model -------------------------------------------

namespace model {

// The threshold table as listed, one row per index: class 0, 1, 2.
constexpr double kRows[26][3] = {
    {13, 17, 5},  {7, 9, 3},    {12, 13, 10}, {19, 20, 16}, {23, 25, 19},
    {31, 33, 26}, {32, 35, 26}, {36, 39, 29}, {37, 41, 29}, {12, 13, 10},
    {15, 17, 11}, {20, 24, 12}, {15, 17, 11}, {21, 25, 13}, {32, 40, 16},
    {15, 17, 11}, {23, 26, 17}, {29, 33, 21}, {38, 43, 28}, {41, 47, 29},
    {47, 54, 33}, {50, 58, 34}, {3, 3, 2},    {4, 5, 2},    {49, 65, 17},
    {25, 33, 9}};

struct Choice {
  uint8_t mode;
  bool pairs4, nearCheck, quad4, cells4;
};

// The walk of tests as described, over the analysis functions; leaves in
// the state what the writer of the chosen mode reads.
Choice Choose(const uint32_t block[64], const LumvexBlockParams &p, double b,
              int comps) {
  // The model works in the same global state as the coder, so the caller must restore that state
  // first. The final writer then finds its palette, selectors or means there.
  LumvexCoderState &st = g_lumvexState;
  const int k = comps == 3 ? 0 : comps == 4 ? 1 : 2;
  auto T = [&](int i) { return kRows[i][k]; };
  const uint8_t M = p.allowedModes;
  const bool fixed = p.fixed, alt = p.alternative;
  EXPECT_TRUE(LumvexSetupBlock(comps, &p, b));
  // Limits.
  int l16 = 0, l1 = 0;
  // The largest size whose threshold lies strictly below the budget wins, then the caller's limit
  // caps it. With three components and 16.0, row 3 (19) fails and row 2 (12) passes, giving 2. A
  // fixed choice takes 8 without regard to budget or cap.
  if ((M & 16) && p.colourLimit > 1) {
    if (fixed) {
      l16 = 8;
    } else {
      const int j = alt ? 13 : 0;
      for (int m = 8; m >= 2 && l16 == 0; --m) {
        if (b > T(j + m)) l16 = m;
      }
      if (l16 == 0 && b > T(alt ? 23 : 22)) l16 = 1;
      l16 = std::min<int>(l16, p.colourLimit);
    }
  }
  if ((M & 1) && p.colourLimit >= 2) {
    if (fixed) {
      l1 = 8;
    } else {
      for (int m = 8; m >= 2 && l1 == 0; --m) {
        if (b > T(13 + m)) l1 = m;
      }
      if (l1 == 0 && b > T(23)) l1 = 1;
      l1 = std::min<int>(l1, p.colourLimit);
    }
  }
  EXPECT_EQ(st.coarseLimit, l16);
  EXPECT_EQ(st.exactLimit, l1);
  const double raw[3] = {193, 257, 65}, four[3] = {97, 129, 33};
  int x = 0;
  // Raw is tried before 4-bit, so it wins when both are affordable or when the choice is fixed.
  // The size tables are in class order: three, four, then one component.
  if ((M & 2) && (fixed || b > raw[k] + ((M & 4) ? 1000 : 0))) {
    x = 2;
  } else if ((M & 4) && (fixed || b > four[k])) {
    x = 4;
  }
  Choice c{0, false, false, false, false};
  int32_t *R = st.ranges;
  // The lambdas below capture this by reference, so the flags are derived from the layout in force
  // at the moment a mode is returned.
  int s = st.layout;
  auto flags = [&]() {
    if (fixed) return;
    if (!alt) {
      // Finer layouts carry more colours and need a larger budget to keep them at full depth. For
      // three components the limits are 15 for the whole block, 20 for left and right, 21 for top
      // and bottom, and 32 for quadrants.
      c.pairs4 = s == 8 ? b < T(12) : s == 4 ? b < T(13) - 1.0 : s == 6 ? b < T(13) : b < T(14);
    }
    // Near checking is requested only when at least one region of the chosen layout has a range
    // below 36, so that a thinner selector could pay off.
    if (!p.noNearCheck && b < 5000.0) {
      if (s == 8) {
        c.nearCheck = R[8] < 36;
      } else if (s == 4) {
        if (c.pairs4 || b >= T(13)) c.nearCheck = R[4] < 36 || R[5] < 36;
      } else if (s == 6) {
        c.nearCheck = R[6] < 36 || R[7] < 36;
      } else if (b - 1.0 >= (c.pairs4 ? T(11) : T(14))) {
        c.nearCheck = R[0] < 36 || R[1] < 36 || R[2] < 36 || R[3] < 36;
      }
    }
    c.quad4 = !alt && b < T(0);
    c.cells4 = !alt && b < T(24);
  };
  auto done = [&](uint8_t mode) {
    c.mode = mode;
    flags();
    return c;
  };
  st.exactCount = 0;
  if (l1 > 0) {
    st.exactCount = LumvexMaskedPalette(block, 64, l1, 0, st.exactColours, st.exactIndices);
    if (st.exactCount > 0) return done(1);
  }
  if (x != 0 && fixed) return done(static_cast<uint8_t>(x));
  LumvexRegionStats(block, st.minPixel, st.maxPixel, st.ranges, st.rangeComponents);
  st.middle = LumvexMiddleColour(block, st.minPixel, st.maxPixel);
  int s0;
  // This estimate looks at contrast alone: a range below 32 keeps the block whole, otherwise a
  // direction qualifies if both its halves stay below 64. When both directions do, the smaller sum
  // of ranges wins, and a tie goes to left and right.
  if (R[8] < 32) {
    s0 = 8;
  } else {
    const bool a = R[4] < 64 && R[5] < 64, bb = R[6] < 64 && R[7] < 64;
    s0 = !a && !bb ? 0 : a && !bb ? 4 : !a && bb ? 6 : (R[4] + R[5] > R[6] + R[7] ? 6 : 4);
  }
  s = s0;
  int over96 = 0, over144 = 0;
  for (int i = 0; i < 4; ++i) {
    over96 += R[i] > 96;
    over144 += R[i] > 144;
  }
  // The budget can only be spent on as many pairs as it affords, so the estimate is coarsened
  // here. Busy blocks, with three quadrants above 96 or contrasting halves, use the lower limits
  // 15 and 20 in place of 20, 21 and 32 for three components. A fixed choice keeps the estimate.
  if (!fixed) {
    const int split = R[4] + R[5] > R[6] + R[7] ? 6 : 4;
    if (alt || (over96 < 3 && !((s0 == 4 || s0 == 6) && R[8] > 96))) {
      if (b < T(13) - 1.0) {
        s = 8;
      } else if (s0 != 8 && b < T(13)) {
        s = 4;
      } else if (s0 == 0 && b < T(14)) {
        s = split;
      }
    } else if (b < T(10)) {
      s = 8;
    } else if (s0 == 0 && b < T(11)) {
      s = split;
    }
  }
  st.layout = s;
  int E = 0;
  bool toQuad = false;
  // Steps 9 and 10.
  if (M & 8) {
    if (R[8] < 6) return done(8);
    if (!fixed && (M & 32)) {
      if (b < T(alt ? 0 : 1)) return done(8);
      toQuad = true;
    } else if (!fixed && !(M & 32)) {
      if (b < T(alt ? 12 : 9)) return done(8);
    }
  }
  E = LumvexEdgeStrength(block, 8, 8);
  if (!toQuad && !(M & 32)) goto coarse;
  // Step 11.
  if ((!fixed && b < T(alt ? 12 : 9)) || (s0 == 0 && E < 18) ||
      ((s0 == 4 || s0 == 6) && E < 12) || E < 6) {
    LumvexQuadMeans(block, st.quad);
    return done(32);
  }
coarse:
  st.coarseCount = 0;
  if (l16 > 0) {
    uint32_t mx[8], mn[8];
    // The palette groups pixels by their top 4 bits and is stored with midpoint colours. It is
    // chosen only when it fits the limit and the block's range exceeds 96; calmer blocks go on to
    // the later tests.
    st.coarseCount = LumvexRangePalette(block, 64, l16, 4, mx, mn, st.coarseIndices);
    for (int i = 0; i < st.coarseCount; ++i) {
      uint32_t v = 0;
      for (int by = 0; by < 4; ++by) {
        v |= ((LumvexByte(mn[i], by) + LumvexByte(mx[i], by)) >> 1) << (8 * by);
      }
      st.coarseColours[i] = v;
    }
    if (st.coarseCount > 0 && R[8] > 96) return done(16);
  }
  if ((M & 8) && !fixed && b < T(alt ? 12 : 9) && R[8] < 16) return done(8);
  uint8_t mode;
  // The order matters: strong edges in at least three busy quadrants take two-colour coding even
  // if raw is affordable. Cell means need all four quadrants busy but only gentle edges, below 32,
  // or below 48 when every range exceeds 144.
  if ((M & 128) && over96 >= 3 && E > 96) {
    mode = 128;
  } else if (x != 0 && R[8] > 96) {
    mode = static_cast<uint8_t>(x);
  } else if ((M & 64) && ((over96 == 4 && E < 32 && (fixed || b > T(24))) ||
                          (over144 == 4 && E < 48 && (fixed || b > T(alt ? 24 : 25))))) {
    LumvexCellMeans(block, st.cells);
    mode = 64;
  } else {
    mode = 128;  // always allowed in the cases below
  }
  if (mode == 128) {
    // The split depends on the final layout, so it waits until the budget has settled it.
    LumvexPrepTwoColour(block, s, st.rangeComponents, st.minPixel, st.maxPixel,
                        st.selectors, st.pairs);
  }
  return done(mode);
}

}  // namespace model

TEST_F(LumvexBlock, ModeChoiceMatchesTheDescribedWalk) {
  // Random blocks of many kinds (flat, nearly flat, two colours, quadrants,
  // halves, gradients, noise), budgets around every threshold, every
  // parameter field but `forced`, 1, 3 and 4 components: the bytes of the
  // coded block equal those of the mode the described walk picks, written
  // from the same colour cache.
  uint32_t seed = 99;
  auto rnd = [&]() {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    return seed;
  };
  const double anchors[] = {0.5, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 15, 16, 17,
                            19, 20, 21, 23, 24, 25, 26, 29, 32, 33, 36, 40, 41,
                            47, 49, 50, 58, 65, 97, 129, 193, 257, 1193, 5000};
  int modesSeen[256] = {};
  for (int iter = 0; iter < 20000; ++iter) {
    const int comps = (int[]){1, 3, 3, 4}[rnd() % 4];
    const int kind = rnd() % 8;
    const uint32_t step = 18 + rnd() % 8;
    const uint32_t amp = (uint32_t[]){3, 10, 40, 100, 160, 255}[rnd() % 6];
    uint32_t base[4];
    for (auto &v : base) v = rnd();
    std::vector<uint32_t> blk(64);
    for (int r = 0; r < 8; ++r) {
      for (int col = 0; col < 8; ++col) {
        uint32_t v = 0;
        // Quadrants are numbered in block order, so bottom left is 1 and top right is 2.
        const int q = (r >= 4) + 2 * (col >= 4);
        for (int by = 0; by < 4; ++by) {
          uint32_t b0 = LumvexByte(base[0], by), d = 0;
          switch (kind) {
            case 0: break;
            case 1: d = rnd() % (amp / 8 + 1); break;
            case 2: b0 = LumvexByte(base[(r + col) % 2 == 0 ? 0 : 1], by); break;
            case 3: b0 = LumvexByte(base[q], by); d = rnd() % (amp / 16 + 1); break;
            case 4: b0 = LumvexByte(base[col >= 4 ? 1 : 0], by); d = (r * amp) / 32; break;
            case 5: d = (r * 8 + col) * amp / 64; break;
            case 6: d = rnd() % (amp + 1); break;
            // This diagonal ramp is meant to reach cell means. With a step of 18, neighbours
            // differ by 18 while each quadrant spans 6 * 18 = 108, above 96. Purely random blocks
            // would hardly combine wide ranges with such weak edges.
            case 7: b0 = by == 0 ? 0 : b0 % 4; d = (r + col) * (by == 0 ? step : 1); break;
            default: d = rnd() % (amp + 1); break;
          }
          v |= ((b0 + d) & 0xFF) << (8 * by);
        }
        blk[32 * (col / 4) + 4 * r + (col % 4)] = v;
      }
    }
    // Bit 0x80 is forced on because the walk falls back to two-colour coding without testing
    // whether it is allowed.
    LumvexBlockParams p = {static_cast<uint8_t>(rnd() | 0x80),
                           static_cast<uint8_t>(rnd() % 10), 0, 0, 0, 0};
    if (rnd() % 3 == 0) p.allowedModes = 0xFF;
    p.alternative = rnd() % 4 == 0;
    p.noNearCheck = rnd() % 4 == 0;
    p.fixed = rnd() % 8 == 0;
    if (rnd() % 4 != 0) p.colourLimit = 8;
    double b = anchors[rnd() % (sizeof anchors / sizeof anchors[0])];
    // Subtracting 1.0 reaches the thresholds that are defined as a table value less one. The tiny
    // offsets land just beside a threshold and would expose a strict comparison exchanged for an
    // inclusive one.
    switch (rnd() % 4) {
      case 0: b -= 1.0; break;
      case 1: b += 1e-9; break;
      case 2: b -= 1e-9; break;
      default: break;
    }
    if (rnd() % 8 == 0) b = -static_cast<double>(rnd() % 100);

    // Same cache and run for both; the run is open on a random colour so
    // that runs are both extended and broken.
    LumvexCacheInit();
    // Random colours would almost never match the cache, so about half the slots are loaded with
    // pixels of the block itself to produce hits.
    for (int i = 0; i < 4; ++i) {
      if (rnd() % 2) st.cache[i] = blk[rnd() % 64];
    }
    const bool runOpen = rnd() % 3 == 0;
    const uint32_t runColour = rnd() % 2 ? blk[0] : rnd();
    st.runColour = runColour;
    // The snapshot is taken after the cache and run colour are set, since both encodings must
    // start from identical state.
    const LumvexCoderState before = st;

    // Byte 0 plays the count byte of a run already open, and coding starts at byte 1. The
    // comparison covers one byte more than the returned length, so a block that only extends the
    // run, returning 0, is still checked.
    uint8_t outA[300] = {0x33}, outB[300] = {0x33};
    bool runA = runOpen, runB = runOpen;
    const int32_t na = LumvexEncodeBlock(blk.data(), &p, b, outA + 1, &runA, comps);
    const LumvexCoderState after = st;

    // The encoder has changed the cache and the run colour, so without this restore the model
    // would write from a different starting point.
    st = before;
    const model::Choice c = model::Choose(blk.data(), p, b, comps);
    const int32_t nb = LumvexSelectMode(blk.data(), b, outB + 1, &runB, c.mode, c.pairs4,
                                        c.nearCheck, c.quad4, c.cells4);
    ++modesSeen[c.mode];
    ASSERT_EQ(na, nb) << "iteration " << iter << " mode " << int(c.mode);
    ASSERT_EQ(0, std::memcmp(outA, outB, static_cast<size_t>(na) + 1))
        << "iteration " << iter << " mode " << int(c.mode);
    ASSERT_EQ(runA, runB) << iter;
    ASSERT_EQ(0, std::memcmp(after.cache, st.cache, sizeof st.cache)) << iter;
    ASSERT_EQ(after.layout, st.layout) << iter;
  }
  // Agreement means little for a mode that never came up, so the generator must have reached all
  // eight.
  for (int m : {1, 2, 4, 8, 16, 32, 64, 128}) EXPECT_GT(modesSeen[m], 0) << "mode " << m;
}
