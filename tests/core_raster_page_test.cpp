// Whole jobs in raster mode through the test host and the built module: the
// job's PCL XL is read back with the test-only reader, every band's data and
// tag plane decoded with the independent decoders and compared with what the
// host sent.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/lumvex_decoder.h"
#include "support/pclxl_reader.h"
#include "support/rixhost_jobs.h"
#include "support/seedrow_decoder.h"
#include "support/test_paths.h"
#include "core/band_writers.h"
#include "tools/rixhost/rixhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Content flat over 8 x 8 cells, which the block coder codes exactly.
rixhost::Page CellPage(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
  rixhost::Page p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.pixels.resize(static_cast<size_t>(width) * height * channels);
  std::mt19937 rng(seed);
  const uint32_t cw = (width + 7) / 8, ch = (height + 7) / 8;
  std::vector<uint8_t> cells(static_cast<size_t>(cw) * ch * channels);
  for (auto &c : cells) c = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : 0xFF;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        p.pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
            cells[((y / 8) * cw + x / 8) * channels + c];
  return p;
}

// The module's components are linked in: the printer's registry (with the
// printer data that forces raster mode, and the spooler's job) is loaded into
// the stand-in for each job.
struct RasterJob : testing::Test {
  static rixhost::JobSettings Settings(uint32_t pages) {
    rixhost::JobSettings settings;
    settings.mode = rixhost::Mode::Raster;
    settings.pages = pages;
    return settings;
  }

  rixhost::JobReport Run(const rixhost::Page &page, uint32_t pages) {
    const rixhost::JobSettings settings = Settings(pages);
    rixtest::InstallPrinter(settings);
    rixhost::JobReport report;
    std::string error;
    EXPECT_TRUE(rixhost::RunJob(rixtest::LinkedModule(), settings, page, &report, &error)) << error;
    const rixhost::CallResult *failure = report.FirstFailure();
    EXPECT_EQ(nullptr, failure) << (failure ? failure->call : "") << " "
                                << (failure ? failure->result : 0);
    EXPECT_EQ(0u, report.bandsRefused);
    EXPECT_EQ(0x100u, report.bandFormat.format & 0x100) << "not in raster mode";
    return report;
  }
};

// Rebuilds each page from the module's raster blocks and checks the order of
// the blocks within the host's page operators.
struct DecodedPage {
  Bytes data;  // width x lines x channels
  Bytes tag;   // (width / 4) x lines
  uint32_t lines = 0;
  int begins = 0, ends = 0;
};

std::vector<DecodedPage> DecodePages(const rixtest::PclXlStream &s, uint32_t width,
                                     uint32_t channels) {
  std::vector<DecodedPage> pages;
  bool inPage = false;
  const uint32_t tagRow = width * 2 / 8;
  for (const auto &op : s.ops) {
    if (op.op == 0x43) {  // BeginPage (host)
      EXPECT_FALSE(inPage);
      inPage = true;
      pages.emplace_back();
      continue;
    }
    if (op.op == 0x44) {  // EndPage (host)
      EXPECT_TRUE(inPage);
      inPage = false;
      continue;
    }
    if (op.op != 0x46) continue;
    EXPECT_TRUE(inPage) << "vendor block outside a page at " << op.offset;
    if (!inPage) continue;
    DecodedPage &page = pages.back();
    const int64_t code = op.Int(0x91);
    if (code == rixtest::kVuPageBegin) {
      ++page.begins;
      EXPECT_TRUE(page.data.empty()) << "page begin after raster data";
      page.lines = static_cast<uint32_t>(op.Int(0x6B));
      EXPECT_EQ(width, static_cast<uint32_t>(op.Int(0x6C)));
      page.data.assign(static_cast<size_t>(width) * page.lines * channels, 0x5A);
      page.tag.assign(static_cast<size_t>(tagRow) * page.lines, 0x5A);
    } else if (code == rixtest::kVuPageEnd) {
      ++page.ends;
    } else if (code == rixtest::kVuRasterData) {
      EXPECT_EQ(1, page.begins);
      EXPECT_EQ(0, page.ends);
      const uint32_t start = static_cast<uint32_t>(op.Int(0x6D));
      const uint32_t h = static_cast<uint32_t>(op.Int(0x63));
      EXPECT_LE(start + h, page.lines);
      if (start + h > page.lines) continue;
      const Bytes coded(op.data.begin() + 6, op.data.end());
      if (op.Int(0x96) == 6) {
        EXPECT_EQ(0x30, op.data[0]);
        EXPECT_EQ(0xB0, op.data[1]);
        auto dec = rixtest::DecodeSeedRow(coded, tagRow, h);
        EXPECT_TRUE(dec.ok) << dec.error;
        if (dec.ok) std::copy(dec.rows.begin(), dec.rows.end(), page.tag.begin() + start * tagRow);
      } else if (channels == 3) {
        EXPECT_EQ(0x41, op.data[0]);
        EXPECT_EQ(0x90, op.data[1]);
        lumvextest::Decoded d;
        std::string err;
        EXPECT_TRUE(lumvextest::LumvexDecode(coded.data(), coded.size(), &d, &err)) << err;
        EXPECT_EQ(h, d.height);
        if (d.value.size() == static_cast<size_t>(width) * h * 3)
          std::copy(d.value.begin(), d.value.end(),
                    page.data.begin() + static_cast<size_t>(start) * width * 3);
      } else {
        EXPECT_EQ(0x31, op.data[0]);
        EXPECT_EQ(0x90, op.data[1]);
        auto dec = rixtest::DecodeSeedRow(coded, width, h);
        EXPECT_TRUE(dec.ok) << dec.error;
        if (dec.ok)
          std::copy(dec.rows.begin(), dec.rows.end(),
                    page.data.begin() + static_cast<size_t>(start) * width);
      }
    }
  }
  return pages;
}

// The colour space the module's graphics state sets ahead of its first page
// begin (SetColorSpace, SetROP, then the block).
int64_t ColourSpaceBeforePageBegin(const rixtest::PclXlStream &s) {
  for (size_t i = 2; i < s.ops.size(); ++i)
    if (s.ops[i].op == 0x46 && s.ops[i].Int(0x91) == rixtest::kVuPageBegin)
      return s.ops[i - 2].op == 0x6A ? s.ops[i - 2].Int(0x03) : -1;
  return -1;
}

// The band writer itself is part of this program (not a stand-in).
TEST(RasterBandWriter, RefusesNullArguments) { EXPECT_EQ(-1, BandRasterMode(nullptr, nullptr)); }

TEST_F(RasterJob, ColourPagesDecodeToTheHostsBands) {
  const rixhost::Page page = CellPage(256 + 40, 5 * 64, 3, 1);
  const auto report = Run(page, 2);
  auto s = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(s.ok) << s.error;
  const auto pages = DecodePages(s, page.width, 3);
  ASSERT_EQ(2u, pages.size());
  for (const auto &p : pages) {
    EXPECT_EQ(1, p.begins);
    EXPECT_EQ(1, p.ends);
    ASSERT_EQ(page.height, p.lines);
    EXPECT_TRUE(p.data == page.pixels) << "decoded page differs from the host's";
    // The host's tag plane is one fill value throughout.
    for (size_t i = 1; i < p.tag.size(); ++i) ASSERT_EQ(p.tag[0], p.tag[i]) << i;
  }
  EXPECT_EQ(6, ColourSpaceBeforePageBegin(s));
}

TEST_F(RasterJob, GreyPagesDecodeToTheHostsBands) {
  const rixhost::Page page = CellPage(300, 4 * 64, 1, 2);
  const auto report = Run(page, 1);
  auto s = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(s.ok) << s.error;
  const auto pages = DecodePages(s, page.width, 1);
  ASSERT_EQ(1u, pages.size());
  EXPECT_EQ(1, pages[0].begins);
  EXPECT_EQ(1, pages[0].ends);
  ASSERT_EQ(page.height, pages[0].lines);
  // Raster grey is ink: the module gets (and sends) 255 minus the luminance.
  std::vector<uint8_t> ink = page.pixels;
  for (auto &v : ink) v = static_cast<uint8_t>(255 - v);
  EXPECT_TRUE(ink == pages[0].data) << "decoded page differs from the host's";
  EXPECT_EQ(0, s.Vendor(rixtest::kVuPageBegin)[0]->Int(0x97));
  EXPECT_EQ(7, ColourSpaceBeforePageBegin(s));
}

// A white grey page in raster mode is no ink at all, the rows below the
// image included; a black one is full ink.
TEST_F(RasterJob, WhiteGreyPageCarriesNoInk) {
  for (const uint8_t level : {uint8_t(0xFF), uint8_t(0x00)}) {
    rixhost::Page page;
    page.width = 64;
    page.height = 100;  // the page is widened to whole strips (128 lines)
    page.channels = 1;
    page.pixels.assign(64 * 100, level);
    const auto report = Run(page, 1);
    auto s = rixtest::ReadPclXlJob(report.output);
    ASSERT_TRUE(s.ok) << s.error;
    const auto pages = DecodePages(s, page.width, 1);
    ASSERT_EQ(1u, pages.size());
    ASSERT_EQ(128u, pages[0].lines);
    for (uint32_t y = 0; y < pages[0].lines; ++y)
      for (uint32_t x = 0; x < 64; ++x)
        ASSERT_EQ(pages[0].data[y * 64 + x], y < 100 ? 255 - level : 0) << y << "," << x;
  }
}

// The test host's chart, whose marks the lossy coder need not keep exactly:
// the job is well formed and every block decodes.
TEST_F(RasterJob, TestChartIsWellFormed) {
  const rixhost::Page page = rixhost::MakeTestChart(800, 1024);
  const auto report = Run(page, 1);
  auto s = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(s.ok) << s.error;
  const auto pages = DecodePages(s, page.width, 3);
  ASSERT_EQ(1u, pages.size());
  EXPECT_EQ(1, pages[0].begins);
  EXPECT_EQ(1, pages[0].ends);
  EXPECT_GT(s.Vendor(rixtest::kVuRasterData).size(), 2u);
}

} // namespace
