// Band entry: the data plane's row padding is cleared before the band
// writer sees it, and the writer's result comes back unchanged.
#include <vector>

#include "core_test_host.h"
#include "support/pclxl_reader.h"

namespace {

using coretest::FakeHost;

// Begins a job and opens a page of 8 lines in it (a document, a sheet and a
// side), so that bands come where they belong.
void BeginPage(FakeHost &host, bool raster = false) {
  ASSERT_EQ(host.BeginJob(raster), 0);
  host.OpenAllLevels();
  host.state->pageTop = 0;
  host.state->pageBottom = 8;
  host.out.clear();
}

struct PadCase {
  const char *name;
  uint32_t format;
  uint8_t bitsPerPixel;
  int32_t width, stride;
  int32_t zeroTail;  // bytes cleared at the end of each row
};

class RowPaddingTest : public ::testing::TestWithParam<PadCase> {};

TEST_P(RowPaddingTest, PaddingHoldsOnlyZeros) {
  const PadCase &c = GetParam();
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  BeginPage(host);
  const int32_t rows = 3;
  std::vector<uint8_t> pixels(static_cast<size_t>(c.stride) * rows, 0xEE);
  RixImage band = {};
  band.format = c.format;
  band.width = c.width;
  band.rows = rows;
  band.planeCount = 1;
  band.data.bitsPerPixel = c.bitsPerPixel;
  band.data.width = c.width;
  band.data.rows = rows;
  band.data.stride = c.stride;
  band.data.pixels = pixels.data();
  host.api.RixBand(host.state, &band);
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t *row = pixels.data() + static_cast<size_t>(r) * c.stride;
    for (int32_t i = 0; i < c.stride; ++i) {
      const bool pad = i >= c.stride - c.zeroTail;
      EXPECT_EQ(row[i], pad ? 0 : 0xEE) << "row " << r << " byte " << i;
      if (row[i] != (pad ? 0 : 0xEE)) return;
    }
  }
  EXPECT_TRUE(host.Logged(3, "RixBand", c.format == 4 ? "format=0x0004" : "format=0x0005"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RowPaddingTest,
                         ::testing::Values(PadCase{"ColourPadded", 4, 24, 100, 304, 4},
                                           PadCase{"ColourExact", 4, 24, 100, 300, 0},
                                           PadCase{"GreyPadded", 5, 8, 1000, 1024, 24}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BandEntry, NullBandIsRefused) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  EXPECT_EQ(host.api.RixBand(host.state, nullptr), -1);
}

TEST(BandEntry, BandWritersWriteThroughTheOutputPath) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  BeginPage(host);
  std::vector<uint8_t> pixels(64 * 3 * 64, 0x80);
  RixImage band = {};
  band.format = 4;
  band.width = 64;
  band.rows = 64;
  band.planeCount = 1;
  band.data.bitsPerPixel = 24;
  band.data.width = 64;
  band.data.rows = 64;
  band.data.stride = 64 * 3;
  band.data.pixels = pixels.data();
  EXPECT_EQ(host.api.RixBand(host.state, &band), 0);
  EXPECT_FALSE(host.out.empty()) << "every band flushes";
  host.failAll = true;
  EXPECT_EQ(host.api.RixBand(host.state, &band), -6);
}

}  // namespace

namespace {

// A band record the writers can code: 16 x 8 pixels, colour with its tag
// plane or grey, every byte of the host's planes 0xEE.
struct RecordFixture {
  std::vector<uint8_t> data, tag;
  RixImage band = {};

  // In raster mode the object-tag plane holds 2-bit tags, in image mode it
  // is a 1-bit mask.
  RecordFixture(uint32_t format, bool raster) {
    const int32_t width = 16, rows = 8;
    const int32_t pixelBytes = format == 4 ? 3 : 1;
    data.assign(static_cast<size_t>(width * pixelBytes + 4) * rows, 0xEE);
    tag.assign(static_cast<size_t>(width / 4) * rows, 0xEE);
    band.format = format;
    band.width = width;
    band.rows = rows;
    band.planeCount = 2;
    band.data.bitsPerPixel = static_cast<uint8_t>(pixelBytes * 8);
    band.data.width = width;
    band.data.rows = rows;
    band.data.stride = width * pixelBytes + 4;
    band.data.pixels = data.data();
    band.tag.bitsPerPixel = raster ? 2 : 1;
    band.tag.width = width;
    band.tag.rows = rows;
    band.tag.stride = width / 4;
    band.tag.pixels = tag.data();
  }
};

struct RecordCase {
  const char *name;
  bool raster;
  uint32_t format;
  void (*spoil)(RixImage &);
};

class BandRecordTest : public ::testing::TestWithParam<RecordCase> {};

// A record that promises less than the band needs, or a format or depth the
// writers do not code, is refused before any of the host's rows is touched:
// no byte of either plane changes and nothing is written.
TEST_P(BandRecordTest, IsRefusedWithoutTouchingTheRows) {
  const RecordCase &c = GetParam();
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  BeginPage(host, c.raster);
  RecordFixture f(c.format, c.raster);
  c.spoil(f.band);
  const std::vector<uint8_t> data = f.data, tag = f.tag;
  EXPECT_EQ(host.api.RixBand(host.state, &f.band), -1);
  EXPECT_EQ(f.data, data);
  EXPECT_EQ(f.tag, tag);
  EXPECT_TRUE(host.out.empty());
  bool logged = false;
  for (const std::string &line : host.log) logged |= line.rfind("1|RixBand|", 0) == 0;
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BandRecordTest,
    ::testing::Values(
        RecordCase{"RasterColourNoPlanes", true, 4, [](RixImage &b) { b.planeCount = 0; }},
        RecordCase{"RasterColourNoTagPlane", true, 4, [](RixImage &b) { b.planeCount = 1; }},
        RecordCase{"ImageNoPlanes", false, 4, [](RixImage &b) { b.planeCount = 0; }},
        RecordCase{"RasterColourDataRowsShort", true, 4, [](RixImage &b) { b.data.rows = 7; }},
        RecordCase{"RasterColourDataRowsZero", true, 4, [](RixImage &b) { b.data.rows = 0; }},
        RecordCase{"RasterColourTagRowsShort", true, 4, [](RixImage &b) { b.tag.rows = 3; }},
        RecordCase{"RasterColourTagRowsZero", true, 4, [](RixImage &b) { b.tag.rows = 0; }},
        RecordCase{"RasterColourTagMissing", true, 4, [](RixImage &b) { b.tag.pixels = nullptr; }},
        RecordCase{"RasterGreyDataRowsZero", true, 5, [](RixImage &b) { b.data.rows = 0; }},
        RecordCase{"ImageColourDataRowsZero", false, 4, [](RixImage &b) { b.data.rows = 0; }},
        RecordCase{"ImageGreyDataRowsShort", false, 5, [](RixImage &b) { b.data.rows = 1; }},
        RecordCase{"RasterColourBpp0", true, 4, [](RixImage &b) { b.data.bitsPerPixel = 0; }},
        RecordCase{"RasterColourBpp8", true, 4, [](RixImage &b) { b.data.bitsPerPixel = 8; }},
        RecordCase{"ImageColourBpp8", false, 4, [](RixImage &b) { b.data.bitsPerPixel = 8; }},
        RecordCase{"ImageColourBpp48", false, 4,
                   [](RixImage &b) {
                     b.data.bitsPerPixel = 48;
                     b.data.flags = RIX_PLANE_16BIT;
                   }},
        RecordCase{"ImageColour16BitFlag", false, 4,
                   [](RixImage &b) { b.data.flags = RIX_PLANE_16BIT; }},
        RecordCase{"RasterGreyBpp24", true, 5, [](RixImage &b) { b.data.bitsPerPixel = 24; }},
        RecordCase{"ImageGreyBpp0", false, 5, [](RixImage &b) { b.data.bitsPerPixel = 0; }},
        RecordCase{"Format0", false, 4, [](RixImage &b) { b.format = 0; }},
        RecordCase{"Format1", true, 4, [](RixImage &b) { b.format = 1; }},
        RecordCase{"Format3", false, 5, [](RixImage &b) { b.format = 3; }},
        RecordCase{"Format6", true, 5, [](RixImage &b) { b.format = 6; }},
        RecordCase{"FormatAllOnes", false, 4, [](RixImage &b) { b.format = 0xFFFFFFFF; }},
        RecordCase{"DataStrideShort", false, 4, [](RixImage &b) { b.data.stride = 47; }},
        RecordCase{"DataPixelsMissing", true, 5, [](RixImage &b) { b.data.pixels = nullptr; }},
        // Planes no 32-bit process can hold: the padding clear or the coders
        // would run far outside the host's buffers.
        RecordCase{"DataStrideBeyondAddressSpace", false, 5,
                   [](RixImage &b) {
                     b.rows = b.data.rows = 64;
                     b.data.stride = 0x7FFFFFF0;
                   }},
        RecordCase{"TagStrideBeyondAddressSpace", true, 4,
                   [](RixImage &b) { b.tag.stride = 0x7FFFFFF0; }},
        RecordCase{"MaskStrideBeyondAddressSpace", false, 4,
                   [](RixImage &b) { b.tag.stride = 0x7FFFFFF0; }},
        RecordCase{"DataRowsPastTheAddressSpaceEnd", false, 5,
                   [](RixImage &b) {
                     b.data.rows = 0x7FFFFFFF;
                     b.data.stride = 1 << 20;
                   }},
        // An origin that SetCursor's 16-bit pair would cut.
        RecordCase{"RasterXBeyond16Bits", true, 4, [](RixImage &b) { b.x = 70000; }},
        RecordCase{"ImageXBeyond16Bits", false, 4, [](RixImage &b) { b.x = 70000; }},
        RecordCase{"ImageTopBeyond16Bits", false, 5, [](RixImage &b) { b.top = 70000; }},
        RecordCase{"ImageXBelowSigned16Bits", false, 5, [](RixImage &b) { b.x = -40000; }},
        RecordCase{"ImageNegativeXWithTopAboveSigned16Bits", false, 4,
                   [](RixImage &b) {
                     b.x = -1;
                     b.top = 40000;
                   }},
        // The image-mode mask is read one bit per pixel.
        RecordCase{"ImageMaskBpp2", false, 4, [](RixImage &b) { b.tag.bitsPerPixel = 2; }},
        RecordCase{"ImageMaskBpp8", false, 5, [](RixImage &b) { b.tag.bitsPerPixel = 8; }}),
    [](const auto &info) { return std::string(info.param.name); });

// The object-tag plane exists only when the plane count says so: a grey
// raster band and an image-mode band of one plane never have their second
// plane description read, even when it points somewhere.
TEST(BandEntry, SecondPlaneIsReadOnlyWhenCounted) {
  for (const bool raster : {true, false}) {
    for (const uint32_t format : {4u, 5u}) {
      if (raster && format == 4) continue;  // a colour raster band needs its tag plane
      FakeHost host;
      ASSERT_EQ(host.Init(), 0);
      BeginPage(host, raster);
      RecordFixture f(format, raster);
      f.band.planeCount = 1;
      f.band.tag.pixels = reinterpret_cast<uint8_t *>(16);  // never to be read
      EXPECT_EQ(host.api.RixBand(host.state, &f.band), 0) << raster << " " << format;
    }
  }
}

// The good records of the table above are coded (the checks refuse only
// what they should).
TEST(BandEntry, GoodRecordsAreCoded) {
  for (const bool raster : {true, false}) {
    for (const uint32_t format : {4u, 5u}) {
      FakeHost host;
      ASSERT_EQ(host.Init(), 0);
      BeginPage(host, raster);
      RecordFixture f(format, raster);
      EXPECT_EQ(host.api.RixBand(host.state, &f.band), 0) << raster << " " << format;
      EXPECT_FALSE(host.out.empty());
    }
  }
  // An image-mode mask whose depth is left at 0, as the band format hands
  // plane 1 to the host, is read as the one bit per pixel it has always been.
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  BeginPage(host, false);
  RecordFixture f(4, false);
  f.band.tag.bitsPerPixel = 0;
  EXPECT_EQ(host.api.RixBand(host.state, &f.band), 0);
  EXPECT_FALSE(host.out.empty());
}

// Origins at the edges of the xy forms are coded and read back as they are.
TEST(BandEntry, OriginsAtTheEdgesOfTheirFormsAreCoded) {
  const struct {
    int32_t x, top;
  } cases[] = {{65535, 65535}, {-32768, 32767}, {0, -32768}, {255, 65535}};
  for (const auto &c : cases) {
    FakeHost host;
    ASSERT_EQ(host.Init(), 0);
    BeginPage(host);
    RecordFixture f(5, false);
    f.band.x = c.x;
    f.band.top = c.top;
    EXPECT_EQ(host.api.RixBand(host.state, &f.band), 0) << c.x << ", " << c.top;
    const rixtest::PclXlStream s = rixtest::ParsePclXl(host.out);
    ASSERT_TRUE(s.ok) << s.error;
    const std::vector<const rixtest::PclXlOperator *> cursor = s.All(0x6B);
    ASSERT_EQ(cursor.size(), 1u);
    EXPECT_EQ(cursor[0]->Int(0x4C, 0), c.x);
    EXPECT_EQ(cursor[0]->Int(0x4C, 1), c.top);
  }
}

}  // namespace

namespace {

// A write that fails inside a band is reported by the band and again by the
// job end, even when every later write succeeds.
TEST(BandEntry, FailedBandWriteFailsTheJobEnd) {
  for (const bool raster : {true, false}) {
    FakeHost host;
    ASSERT_EQ(host.Init(), 0);
    BeginPage(host, raster);
    RecordFixture f(4, raster);
    host.failAt = host.calls + 1;
    EXPECT_EQ(host.api.RixBand(host.state, &f.band), -6) << raster;
    RecordFixture g(4, raster);
    EXPECT_EQ(host.api.RixBand(host.state, &g.band), 0) << raster;
    RixJobInfo end = {};
    EXPECT_EQ(host.api.RixJobEnd(host.state, &end), -6) << raster;
    // The next job starts clean.
    ASSERT_EQ(host.BeginJob(raster), 0);
    EXPECT_EQ(host.api.RixJobEnd(host.state, &end), 0) << raster;
  }
}

}  // namespace
