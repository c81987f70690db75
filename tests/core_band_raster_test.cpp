// Raster band writer: the PCL XL it writes is read back with the test-only
// PCL XL reader and every plane is decoded with the independent seed-row and
// block-stream decoders.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "core/band_writers.h"
#include "core/output.h"
#include "core/pclxl_writer.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "pal/pal.h"
#include "support/lumvex_decoder.h"
#include "support/pclxl_reader.h"
#include "support/raster_host_capture.h"
#include "support/seedrow_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rixtest::PclXlOperator;

// A band with its own planes.
struct Band {
  RixImage img{};
  Bytes data, tag;
  Band(uint32_t format, int32_t top, int32_t width, int32_t rows, int32_t dataStride = 0,
       int32_t tagStride = 0) {
    const int32_t bpp = format == RIX_FORMAT_COLOR ? 3 : 1;
    if (!dataStride) dataStride = width * bpp;
    if (!tagStride) tagStride = (width * 2 + 7) / 8;
    img.format = format;
    img.x = 0;
    img.top = top;
    img.width = width;
    img.rows = rows;
    img.planeCount = format == RIX_FORMAT_COLOR ? 2 : 1;
    data.assign(static_cast<size_t>(dataStride) * rows, 0);
    img.data.bitsPerPixel = static_cast<uint8_t>(bpp * 8);
    img.data.width = width;
    img.data.rows = rows;
    img.data.stride = dataStride;
    img.data.pixels = data.data();
    if (format == RIX_FORMAT_COLOR) {
      tag.assign(static_cast<size_t>(tagStride) * rows, 0);
      img.tag.bitsPerPixel = 2;
      img.tag.width = width;
      img.tag.rows = rows;
      img.tag.stride = tagStride;
      img.tag.pixels = tag.data();
    }
  }
  // Colour content flat over 8 x 8 cells, so the block coder is exact.
  void FillCells(uint32_t seed) {
    std::mt19937 rng(seed);
    const int32_t bpp = img.format == RIX_FORMAT_COLOR ? 3 : 1;
    std::vector<uint8_t> cell;
    const int cw = (img.width + 7) / 8, ch = (img.rows + 7) / 8;
    for (int i = 0; i < cw * ch * bpp; ++i) cell.push_back(static_cast<uint8_t>(rng() % 4 * 80));
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.width; ++x)
        for (int c = 0; c < bpp; ++c)
          data[y * img.data.stride + x * bpp + c] = cell[((y / 8) * cw + x / 8) * bpp + c];
    for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(rng() % 5 ? 0 : rng());
  }
  void FillNoise(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    for (auto &b : tag) b = static_cast<uint8_t>(rng());
  }
  Bytes DataRows(int32_t from, int32_t to) const {  // packed
    const int32_t bpp = img.format == RIX_FORMAT_COLOR ? 3 : 1;
    Bytes out;
    for (int32_t y = from; y < to; ++y)
      out.insert(out.end(), data.begin() + y * img.data.stride,
                 data.begin() + y * img.data.stride + img.width * bpp);
    return out;
  }
  Bytes TagRows(int32_t from, int32_t to) const {
    Bytes out;
    const int32_t n = img.width * 2 / 8;
    for (int32_t y = from; y < to; ++y)
      out.insert(out.end(), tag.begin() + y * img.tag.stride,
                 tag.begin() + y * img.tag.stride + n);
    return out;
  }
};

struct BandRaster : testing::Test {
  rixtest::HostCapture host;
  std::unique_ptr<RixState> state = std::make_unique<RixState>();
  BandRaster() {
    state->bandAlignV = 64;
    state->rasterVersion = 0x40000;
    state->pageTop = 0;
    state->pageBottom = 256;
    state->pageOriginX = 100;
    state->pageOriginY = 120;
  }
  ~BandRaster() override { PalFree(state->coderWork.buffer); }

  rixtest::PclXlStream Read() {
    auto s = rixtest::ParsePclXl(host.output);
    EXPECT_TRUE(s.ok) << s.error;
    return s;
  }
};

// The payload of a raster-data block: header bytes, count, coded bytes.
struct Payload {
  uint8_t h0, h1;
  Bytes coded;
};
Payload PayloadOf(const PclXlOperator &op) {
  Payload p{op.data.at(0), op.data.at(1), Bytes(op.data.begin() + 6, op.data.end())};
  return p;
}

Bytes DecodeLumvex(const Bytes &coded, uint32_t width, uint32_t height) {
  lumvextest::Decoded d;
  std::string err;
  EXPECT_TRUE(lumvextest::LumvexDecode(coded.data(), coded.size(), &d, &err)) << err;
  EXPECT_EQ(width, d.width);
  EXPECT_EQ(height, d.height);
  EXPECT_EQ(3, d.components);
  return d.value;
}

TEST(PclXlWriter, XYFormsAndItems) {
  rixtest::HostCapture host;
  auto state = std::make_unique<RixState>();
  const struct {
    int32_t x, y;
    Bytes expect;
  } cases[] = {
      {10, 300, {0xD1, 0x0A, 0x00, 0x2C, 0x01, 0xF8, 0x4C}},
      {10, 20, {0xD0, 0x0A, 0x14, 0xF8, 0x4C}},
      {-1, 0, {0xD3, 0xFF, 0xFF, 0x00, 0x00, 0xF8, 0x4C}},
      {255, 255, {0xD0, 0xFF, 0xFF, 0xF8, 0x4C}},
      {256, 0, {0xD1, 0x00, 0x01, 0x00, 0x00, 0xF8, 0x4C}},
      {0, -300, {0xD3, 0x00, 0x00, 0xD4, 0xFE, 0xF8, 0x4C}},
      {70000, 1, {0xD1, 0x70, 0x11, 0x01, 0x00, 0xF8, 0x4C}},
  };
  for (const auto &c : cases) {
    host.output.clear();
    ASSERT_TRUE(PclXlWriteXY(state.get(), kPclXlAttrPoint, c.x, c.y));
    ASSERT_TRUE(ZemBufferFlush(state.get()));
    EXPECT_EQ(c.expect, host.output) << c.x << ", " << c.y;
  }
  host.output.clear();
  PclXlWriteUByteAttr(state.get(), kPclXlAttrColorSpace, 6);
  PclXlWriteUInt16Attr(state.get(), kPclXlAttrSourceWidth, 0x1234);
  PclXlWriteUInt32Attr(state.get(), kPclXlAttrVUExtension, kPclXlVuRasterData);
  PclXlWriteUInt16XYAttr(state.get(), kPclXlAttrDestinationSize, 0x102, 0x304);
  PclXlWriteOperator(state.get(), kPclXlOpBeginImage);
  PclXlWriteOperator(state.get(), kPclXlOpReadImage);
  PclXlWriteDataLength(state.get(), 2);
  const uint8_t two[2] = {7, 8};
  PclXlWriteBytes(state.get(), two, 2);
  PclXlWriteOperator(state.get(), kPclXlOpEndImage);
  PclXlWriteDataLengthByte(state.get(), 1);
  PclXlWriteBytes(state.get(), two, 1);
  ASSERT_TRUE(ZemBufferFlush(state.get()));
  EXPECT_EQ(Bytes({0xC0, 0x06, 0xF8, 0x03, 0xC1, 0x34, 0x12, 0xF8, 0x6C, 0xC2, 0x01,
                   0x40, 0x7A, 0x71, 0xF8, 0x91, 0xD1, 0x02, 0x01, 0x04, 0x03, 0xF8,
                   0x67, 0xB0, 0xB1, 0xFA, 0x02, 0x00, 0x00, 0x00, 7, 8, 0xB2, 0xFB,
                   0x01, 7}),
            host.output);
  EXPECT_TRUE(rixtest::ParsePclXl(host.output).ok);
}

// A band that is the whole page: page begin, its strips, page end, one flush.
TEST_F(BandRaster, WholePageInOneGreyBand) {
  state->pageBottom = 150;
  Band band(RIX_FORMAT_GREY, 0, 200, 150);
  band.FillNoise(1);
  band.img.x = 10;
  ASSERT_EQ(0, BandRasterMode(state.get(), &band.img));
  EXPECT_EQ(0u, state->fillCount);
  auto s = Read();
  const uint8_t expectOps[] = {0x6B, 0x75, 0x79, 0x63, 0x78, 0x7C, 0x6A, 0x7B,
                               0x46, 0x46, 0x46, 0x46, 0x46};
  ASSERT_EQ(sizeof expectOps, s.ops.size());
  for (size_t i = 0; i < s.ops.size(); ++i) EXPECT_EQ(expectOps[i], s.ops[i].op) << i;
  EXPECT_EQ(10, s.ops[0].Int(0x4C, 0));
  EXPECT_EQ(0, s.ops[0].Int(0x4C, 1));
  EXPECT_EQ(100, s.ops[1].Int(0x2A, 0));
  EXPECT_EQ(120, s.ops[1].Int(0x2A, 1));
  EXPECT_EQ(0, s.ops[2].Int(0x05));
  EXPECT_EQ(0, s.ops[3].Int(0x04));
  EXPECT_EQ(0, s.ops[4].Int(0x2D));
  EXPECT_EQ(0, s.ops[5].Int(0x2D));
  EXPECT_EQ(7, s.ops[6].Int(0x03));
  EXPECT_EQ(0xCC, s.ops[7].Int(0x2C));
  const auto &begin = s.ops[8];
  EXPECT_EQ(rixtest::kVuPageBegin, begin.Int(0x91));
  EXPECT_EQ(0, begin.Int(0x92));
  EXPECT_EQ(200, begin.Int(0x6C));
  EXPECT_EQ(150, begin.Int(0x6B));
  EXPECT_EQ(2, begin.Int(0x93));  // 150 / 64
  EXPECT_EQ(64, begin.Int(0x94));
  EXPECT_EQ(0x40000, begin.Int(0x95));
  EXPECT_EQ(0, begin.Int(0x97));
  EXPECT_EQ(0, begin.Int(0x98));
  EXPECT_FALSE(begin.hasData);
  // The attributes in the order the block is laid out.
  const uint8_t order[] = {0x91, 0x92, 0x6C, 0x6B, 0x93, 0x94, 0x95, 0x97, 0x98};
  ASSERT_EQ(sizeof order, begin.attrs.size());
  for (size_t i = 0; i < sizeof order; ++i) EXPECT_EQ(order[i], begin.attrs[i].id);
  EXPECT_EQ(0xC2, begin.Type(0x91));
  EXPECT_EQ(0xC1, begin.Type(0x6C));
  EXPECT_EQ(0xC0, begin.Type(0x97));

  const auto blocks = s.Vendor(rixtest::kVuRasterData);
  ASSERT_EQ(3u, blocks.size());
  const int32_t starts[] = {0, 64, 128}, heights[] = {64, 64, 22};
  for (int i = 0; i < 3; ++i) {
    const auto &b = *blocks[i];
    EXPECT_EQ(starts[i], b.Int(0x6D));
    EXPECT_EQ(heights[i], b.Int(0x63));
    EXPECT_EQ(0x40000, b.Int(0x95));
    EXPECT_EQ(5, b.Int(0x96));
    const uint8_t order2[] = {0x91, 0x92, 0x6D, 0x63, 0x95, 0x96};
    ASSERT_EQ(sizeof order2, b.attrs.size());
    for (size_t k = 0; k < sizeof order2; ++k) EXPECT_EQ(order2[k], b.attrs[k].id);
    const Payload p = PayloadOf(b);
    EXPECT_EQ(0x31, p.h0);
    EXPECT_EQ(0x90, p.h1);
    auto dec = rixtest::DecodeSeedRow(p.coded, 200, heights[i]);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(band.DataRows(starts[i], starts[i] + heights[i]), dec.rows);
  }
  const auto &end = s.ops.back();
  EXPECT_EQ(rixtest::kVuPageEnd, end.Int(0x91));
  EXPECT_EQ(0x40000, end.Int(0x95));
  EXPECT_EQ(2u, end.attrs.size());
}

// A colour band in the middle of a page: only raster-data blocks, each strip
// as a data block and then a tag block with the same start line and height.
TEST_F(BandRaster, MiddleColourBandStrips) {
  state->pageBottom = 1000;
  Band band(RIX_FORMAT_COLOR, 100, 120, 150);
  band.FillCells(2);
  ASSERT_EQ(0, BandRasterMode(state.get(), &band.img));
  auto s = Read();
  ASSERT_EQ(6u, s.ops.size());
  const auto blocks = s.Vendor(rixtest::kVuRasterData);
  ASSERT_EQ(6u, blocks.size());
  const int32_t starts[] = {0, 64, 128}, heights[] = {64, 64, 22};
  for (int i = 0; i < 3; ++i) {
    const auto &d = *blocks[2 * i], &t = *blocks[2 * i + 1];
    EXPECT_EQ(100 + starts[i], d.Int(0x6D));
    EXPECT_EQ(100 + starts[i], t.Int(0x6D));
    EXPECT_EQ(heights[i], d.Int(0x63));
    EXPECT_EQ(heights[i], t.Int(0x63));
    EXPECT_EQ(5, d.Int(0x96));
    EXPECT_EQ(6, t.Int(0x96));
    const Payload pd = PayloadOf(d), pt = PayloadOf(t);
    EXPECT_EQ(0x41, pd.h0);
    EXPECT_EQ(0x90, pd.h1);
    EXPECT_EQ(0x30, pt.h0);
    EXPECT_EQ(0xB0, pt.h1);
    EXPECT_EQ(band.DataRows(starts[i], starts[i] + heights[i]),
              DecodeLumvex(pd.coded, 120, heights[i]));
    auto dec = rixtest::DecodeSeedRow(pt.coded, 30, heights[i]);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(band.TagRows(starts[i], starts[i] + heights[i]), dec.rows);
  }
}

// First, middle and last band of a colour page: the page begin only with the
// first, the page end only with the last; the decoded page is the host's.
TEST_F(BandRaster, PageOfThreeBands) {
  state->pageTop = 64;
  state->pageBottom = 64 + 3 * 128;
  std::vector<std::unique_ptr<Band>> bands;
  for (int i = 0; i < 3; ++i) {
    bands.push_back(std::make_unique<Band>(RIX_FORMAT_COLOR, 64 + 128 * i, 96, 128));
    bands.back()->FillCells(10 + i);
    bands.back()->img.x = 5;
  }
  std::vector<rixtest::PclXlStream> out;
  for (auto &b : bands) {
    host.output.clear();
    ASSERT_EQ(0, BandRasterMode(state.get(), &b->img));
    out.push_back(Read());
  }
  EXPECT_EQ(1u, out[0].Vendor(rixtest::kVuPageBegin).size());
  EXPECT_EQ(0u, out[0].Vendor(rixtest::kVuPageEnd).size());
  EXPECT_EQ(0u, out[1].Vendor(rixtest::kVuPageBegin).size());
  EXPECT_EQ(0u, out[1].Vendor(rixtest::kVuPageEnd).size());
  EXPECT_EQ(0u, out[2].Vendor(rixtest::kVuPageBegin).size());
  EXPECT_EQ(1u, out[2].Vendor(rixtest::kVuPageEnd).size());
  EXPECT_EQ(6, out[0].Vendor(rixtest::kVuPageBegin)[0]->Int(0x93));  // 384 / 64
  EXPECT_EQ(384, out[0].Vendor(rixtest::kVuPageBegin)[0]->Int(0x6B));
  EXPECT_EQ(4, out[0].Vendor(rixtest::kVuPageBegin)[0]->Int(0x97));
  EXPECT_EQ(6, out[0].All(0x6A)[0]->Int(0x03));
  EXPECT_EQ(64, out[0].All(0x6B)[0]->Int(0x4C, 1));
  int32_t line = 0;
  for (int i = 0; i < 3; ++i) {
    const auto blocks = out[i].Vendor(rixtest::kVuRasterData);
    ASSERT_EQ(4u, blocks.size());
    for (int k = 0; k < 2; ++k) {
      const auto &d = *blocks[2 * k], &t = *blocks[2 * k + 1];
      EXPECT_EQ(line, d.Int(0x6D));
      EXPECT_EQ(line, t.Int(0x6D));
      const int32_t from = 64 * k;
      EXPECT_EQ(bands[i]->DataRows(from, from + 64), DecodeLumvex(PayloadOf(d).coded, 96, 64));
      auto dec = rixtest::DecodeSeedRow(PayloadOf(t).coded, 24, 64);
      ASSERT_TRUE(dec.ok) << dec.error;
      EXPECT_EQ(bands[i]->TagRows(from, from + 64), dec.rows);
      line += 64;
    }
  }
}

// Planes with padding at the end of each row are coded without it.
TEST_F(BandRaster, PaddedPlanes) {
  Band band(RIX_FORMAT_COLOR, 0, 50, 40, 50 * 3 + 10, 20);
  band.FillCells(4);
  state->pageBottom = 40;
  ASSERT_EQ(0, BandRasterMode(state.get(), &band.img));
  auto s = Read();
  const auto blocks = s.Vendor(rixtest::kVuRasterData);
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ(band.DataRows(0, 40), DecodeLumvex(PayloadOf(*blocks[0]).coded, 50, 40));
  auto dec = rixtest::DecodeSeedRow(PayloadOf(*blocks[1]).coded, 12, 40);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(band.TagRows(0, 40), dec.rows);
}

struct ReversalCase {
  uint32_t reverse, back, shortFeed, longFeed, duplexLong;
  bool reversed;
};

TEST_F(BandRaster, StripReversal) {
  const ReversalCase cases[] = {
      {1, 1, 1, 0, 1, true},  {1, 1, 0, 1, 0, true},  {1, 1, 1, 0, 0, false},
      {1, 1, 0, 1, 1, false}, {0, 1, 1, 0, 1, false}, {1, 0, 1, 0, 1, false},
      {1, 1, 0, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.reverse << c.back << c.shortFeed << c.longFeed
                                    << c.duplexLong);
    state->reverseScanLines = c.reverse;
    state->backSide = c.back;
    state->shortEdgeFeed = c.shortFeed;
    state->longEdgeFeed = c.longFeed;
    state->duplexLongEdge = c.duplexLong;
    state->pageBottom = 150;
    Band band(RIX_FORMAT_COLOR, 0, 16, 150);
    // Every row its own value, data and tag plane alike.
    for (int y = 0; y < 150; ++y) {
      std::fill_n(band.data.begin() + y * 48, 48, static_cast<uint8_t>(y));
      std::fill_n(band.tag.begin() + y * 4, 4, static_cast<uint8_t>(y + 1));
    }
    host.output.clear();
    ASSERT_EQ(0, BandRasterMode(state.get(), &band.img));
    auto rowAt = [&](int y) { return band.data[y * 48]; };
    auto tagAt = [&](int y) { return band.tag[y * 4]; };
    if (c.reversed) {
      EXPECT_EQ(63, rowAt(0));
      EXPECT_EQ(0, rowAt(63));
      EXPECT_EQ(32, rowAt(31));
      EXPECT_EQ(31, rowAt(32));
      EXPECT_EQ(127, rowAt(64));
      EXPECT_EQ(149, rowAt(128));
      EXPECT_EQ(128, rowAt(149));
      EXPECT_EQ(150, tagAt(128));
      EXPECT_EQ(64, tagAt(0));
    } else {
      for (int y = 0; y < 150; ++y) ASSERT_EQ(y, rowAt(y));
    }
    // What was sent is the band as it now stands.
    auto s = Read();
    const auto blocks = s.Vendor(rixtest::kVuRasterData);
    ASSERT_EQ(6u, blocks.size());
    auto dec = rixtest::DecodeSeedRow(PayloadOf(*blocks[5]).coded, 4, 22);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(band.TagRows(128, 150), dec.rows);
  }
  // V = 1: nothing moves.
  state->reverseScanLines = 1;
  state->backSide = 1;
  state->shortEdgeFeed = 1;
  state->duplexLongEdge = 1;
  state->bandAlignV = 1;
  state->pageBottom = 4;
  Band band(RIX_FORMAT_GREY, 0, 8, 4);
  for (int y = 0; y < 4; ++y) std::fill_n(band.data.begin() + y * 8, 8, static_cast<uint8_t>(y));
  ASSERT_EQ(0, BandRasterMode(state.get(), &band.img));
  for (int y = 0; y < 4; ++y) EXPECT_EQ(y, band.data[y * 8]);
}

TEST_F(BandRaster, ReversalScratchRowFailureIsOutOfMemory) {
  state->reverseScanLines = 1;
  state->backSide = 1;
  state->shortEdgeFeed = 1;
  state->duplexLongEdge = 1;
  Band band(RIX_FORMAT_GREY, 0, 8, 64);
  PalSetAllocFailAt(PalGetAllocCount());
  const int32_t rc = BandRasterMode(state.get(), &band.img);
  PalSetAllocFailAt(0);
  EXPECT_EQ(-3, rc);
  EXPECT_TRUE(host.output.empty());
}

// A coder that fails fails the band; nothing of the failed strip is sent.
TEST_F(BandRaster, FailingCoderFailsTheBand) {
  Band band(RIX_FORMAT_COLOR, 0, 64, 100);
  band.FillCells(5);
  state->pageBottom = 100;
  band.img.tag.pixels = nullptr;  // the tag plane's coder refuses
  EXPECT_EQ(-1, BandRasterMode(state.get(), &band.img));
  EXPECT_EQ(1, host.Count("QZDRCompress", "Unable to compress image; err: -2")) << host.All();
  auto s = Read();
  EXPECT_EQ(1u, s.Vendor(rixtest::kVuPageBegin).size());
  EXPECT_EQ(1u, s.Vendor(rixtest::kVuRasterData).size());  // the data block of strip 1
  EXPECT_EQ(0u, s.Vendor(rixtest::kVuPageEnd).size());

  host.output.clear();
  Band grey(RIX_FORMAT_GREY, 0, 64, 100);
  grey.img.data.pixels = nullptr;
  EXPECT_EQ(-1, BandRasterMode(state.get(), &grey.img));
  EXPECT_EQ(0u, Read().Vendor(rixtest::kVuRasterData).size());
}

// Values the stream's 16-bit fields cannot hold refuse the band.
TEST_F(BandRaster, OutOfRangeBandsAreRefused) {
  struct {
    const char *name;
    int32_t width, top, rows;
    uint32_t pageTop, pageBottom, v;
  } cases[] = {
      {"width 65536", 65536, 0, 8, 0, 8, 64},
      {"width 0", 0, 0, 8, 0, 8, 64},
      {"band above the page top", 16, 10, 8, 20, 100, 64},
      {"start line past 65535", 16, 65530, 64, 0, 65535, 64},
      {"page of 65536 lines", 16, 0, 8, 0, 65536, 64},
      {"strip height 0", 16, 0, 8, 0, 8, 0},
      {"strip height 65536", 16, 0, 8, 0, 8, 65536},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host.output.clear();
    host.lines.clear();
    state->pageTop = c.pageTop;
    state->pageBottom = c.pageBottom;
    state->bandAlignV = c.v;
    Band band(RIX_FORMAT_GREY, c.top, c.width ? c.width : 1, c.rows);
    band.img.width = c.width;
    EXPECT_EQ(-1, BandRasterMode(state.get(), &band.img));
    EXPECT_TRUE(host.output.empty());
    EXPECT_EQ(1, host.Count("BandRasterMode", "")) << host.All();
  }
  // The largest values that fit are written.
  state->pageTop = 0;
  state->pageBottom = 65535;
  state->bandAlignV = 64;
  host.output.clear();
  Band band(RIX_FORMAT_GREY, 65535 - 15, 4, 15);
  ASSERT_EQ(0, BandRasterMode(state.get(), &band.img));
  auto s = Read();
  EXPECT_EQ(65520, s.Vendor(rixtest::kVuRasterData)[0]->Int(0x6D));
  EXPECT_EQ(1u, s.Vendor(rixtest::kVuPageEnd).size());
}

// A band that does not lie within its page is refused and writes nothing:
// one starting at or past the page bottom, one running over it. The page
// still ends when the band that really ends it comes, and decodes to the
// bands that were taken.
TEST_F(BandRaster, BandsOutsideThePageAreRefused) {
  state->pageBottom = 64;
  struct Step {
    int32_t top, rows;
    int32_t result;
  };
  const Step steps[] = {{0, 32, 0},     {32, 64, -1}, {32, 33, -1}, {32, 32, 0},
                        {64, 8, -1},    {1000, 8, -1}, {63, 2, -1},  {64, 0, -1}};
  std::vector<Band> bands;
  bands.reserve(std::size(steps));
  for (const Step &step : steps) {
    bands.emplace_back(RIX_FORMAT_GREY, step.top, 40, step.rows);
    bands.back().FillNoise(static_cast<uint32_t>(step.top + step.rows));
  }
  for (size_t i = 0; i < bands.size(); ++i) {
    const Step &step = steps[i];
    SCOPED_TRACE(testing::Message() << "band at " << step.top << ", " << step.rows << " rows");
    host.lines.clear();
    const size_t before = host.output.size();
    EXPECT_EQ(step.result, BandRasterMode(state.get(), &bands[i].img));
    if (step.result != 0) {
      EXPECT_EQ(before, host.output.size()) << "nothing written";
      EXPECT_EQ(1, host.Count("BandRasterMode", "Band lies outside the page")) << host.All();
    }
  }
  auto s = Read();
  EXPECT_EQ(1u, s.Vendor(rixtest::kVuPageBegin).size());
  ASSERT_EQ(1u, s.Vendor(rixtest::kVuPageEnd).size());
  EXPECT_EQ(rixtest::kVuPageEnd, s.ops.back().Int(0x91)) << "the page end closes the page";
  Bytes page;
  for (const PclXlOperator *block : s.Vendor(rixtest::kVuRasterData)) {
    EXPECT_EQ(static_cast<int64_t>(page.size() / 40), block->Int(0x6D));
    const uint32_t h = static_cast<uint32_t>(block->Int(0x63));
    auto dec = rixtest::DecodeSeedRow(PayloadOf(*block).coded, 40, h);
    ASSERT_TRUE(dec.ok) << dec.error;
    page.insert(page.end(), dec.rows.begin(), dec.rows.end());
  }
  Bytes expected = bands[0].DataRows(0, 32);
  const Bytes rest = bands[3].DataRows(0, 32);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(expected, page);
}

TEST_F(BandRaster, FailedFlushIsAWriteError) {
  host.failWritesFrom = 0;
  Band band(RIX_FORMAT_GREY, 0, 64, 10);
  EXPECT_EQ(-6, BandRasterMode(state.get(), &band.img));
  EXPECT_EQ(0u, state->fillCount);
}

// Every host write of a page is a failure point: whichever of them fails
// first, the band reports the loss (and the state keeps it for the job end),
// whether the bytes went through the output buffer or, for a payload larger
// than the buffer, straight to the host.
TEST_F(BandRaster, EveryFailedWriteFailsTheBand) {
  for (const uint32_t format : {RIX_FORMAT_COLOR, RIX_FORMAT_GREY}) {
    Band band(format, 0, 256, 256);
    band.FillNoise(7);
    const Bytes data = band.data, tag = band.tag;
    host.failWritesFrom = -1;
    host.writeSizes.clear();
    ASSERT_EQ(0, BandRasterMode(state.get(), &band.img));
    const int writes = static_cast<int>(host.writeSizes.size());
    ASSERT_GT(writes, 2);
    bool direct = false;
    for (uint32_t n : host.writeSizes) direct |= n > 4096;
    EXPECT_TRUE(direct) << "a payload larger than the buffer";
    for (int k = 0; k < writes; ++k) {
      band.data = data;
      band.tag = tag;
      band.img.data.pixels = band.data.data();
      band.img.tag.pixels = band.tag.empty() ? nullptr : band.tag.data();
      host.failWritesFrom = k;
      state->writeFailed = 0;
      EXPECT_EQ(-6, BandRasterMode(state.get(), &band.img)) << "format " << format << " write " << k;
      EXPECT_EQ(1u, state->writeFailed);
      EXPECT_EQ(0u, state->fillCount);
    }
  }
}

} // namespace
