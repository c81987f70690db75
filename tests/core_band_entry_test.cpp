// Band entry: the data plane's row padding is cleared before the band
// writer sees it, and the writer's result comes back unchanged.
#include <vector>

#include "core_test_host.h"

namespace {

using coretest::FakeHost;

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
