// The test host's bands: they cover the page as the module widens it (whole
// strips), JPEG-coded and masked image bands come back as the page when
// decoded by independent decoders and painted with their raster operations,
// the band dump writes bitmaps that a bitmap reader turns back into the page,
// and the built-in test chart stays inside its tables at any size.
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/rix_api.h"
#include "support/pclxl_reader.h"
#include "support/deltarow_decoder.h"
#include "support/seedrow_decoder.h"
#include "support/rixhost_jobs.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"
#include "winapi/file.h"
#include "winapi/spooler.h"
#include "winapi/winconfig.h"

#include <gtest/gtest.h>

namespace {

using rixtest::LinkedModule;
using rixtest::InstallPrinter;

using Bytes = std::vector<uint8_t>;
using rixtest::PclXlOperator;

rixhost::JobReport RunHostJob(const rixhost::JobSettings &settings, const rixhost::Page &page) {
  InstallPrinter(settings);
  rixhost::JobReport report;
  std::string error;
  EXPECT_TRUE(rixhost::RunJob(LinkedModule(), settings, page, &report, &error)) << error;
  const rixhost::CallResult *failure = report.FirstFailure();
  EXPECT_EQ(failure, nullptr) << (failure ? failure->call + " = " + std::to_string(failure->result)
                                          : std::string());
  return report;
}

uint32_t Strips(uint32_t lines) { return (lines + 63) / 64 * 64; }

// The page as the host sends it: the image, then white rows to `lines`.
Bytes WidenedPixels(const rixhost::Page &page, uint32_t lines) {
  Bytes out = page.pixels;
  out.resize(size_t(page.width) * lines * page.channels, 0xFF);
  return out;
}

rixhost::Page GreyPage(uint32_t width, uint32_t height) {
  rixhost::Page page;
  page.width = width;
  page.height = height;
  page.channels = 1;
  page.pixels.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      page.pixels[size_t(y) * width + x] = uint8_t((x / 8 + y / 8) % 3 == 0 ? 0xFF : (x * 7 + y * 3));
  return page;
}

double Psnr(const Bytes &a, const Bytes &b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// --- whole strips ----------------------------------------------------------------

// The module takes the page to be as tall as query 13 widened it; in raster
// mode it closes the page only with the band that reaches that bottom line.
TEST(RixhostBands, RasterPagesCoverWholeStripsAndClose) {
  struct Case {
    uint32_t width, height, channels;
  } cases[] = {{96, 150, 3}, {96, 150, 1}, {200, 64, 3}, {120, 65, 1}, {96, 1, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.channels));
    rixhost::Page page = c.channels == 3 ? rixhost::MakeTestChart(c.width, c.height)
                                         : GreyPage(c.width, c.height);
    rixhost::JobSettings settings;
    settings.mode = rixhost::Mode::Raster;
    const rixhost::JobReport report = RunHostJob(settings, page);
    const uint32_t lines = Strips(c.height);
    EXPECT_EQ(report.pageRect[3], int32_t(lines)) << "query 13 answers whole strips";
    EXPECT_EQ(report.pageLines, lines);
    EXPECT_EQ(report.bands, lines / 64);
    EXPECT_EQ(report.bandsRefused, 0u);

    rixtest::PclXlStream s = rixtest::ReadPclXlJob(report.output);
    ASSERT_TRUE(s.ok) << s.error;
    const auto begins = s.Vendor(rixtest::kVuPageBegin);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]->Int(0x6B), lines) << "the page's lines";
    EXPECT_EQ(s.Vendor(rixtest::kVuPageEnd).size(), 1u) << "the page is closed";

    // Decode the page: grey data exactly (seed-row), colour tags (seed-row).
    const uint32_t tagRow = c.width * 2 / 8;
    Bytes grey(size_t(c.width) * lines, 0x5A), tags(size_t(tagRow) * lines, 0x5A);
    uint32_t dataLines = 0;
    for (const PclXlOperator *op : s.Vendor(rixtest::kVuRasterData)) {
      const uint32_t start = uint32_t(op->Int(0x6D)), h = uint32_t(op->Int(0x63));
      ASSERT_LE(start + h, lines);
      const Bytes coded(op->data.begin() + 6, op->data.end());
      const bool tagBlock = op->Int(0x96) == 6;
      if (!tagBlock) dataLines += h;
      if (tagBlock || c.channels == 1) {
        Bytes &into = tagBlock ? tags : grey;
        const size_t n = tagBlock ? tagRow : c.width;
        auto dec = rixtest::DecodeSeedRow(coded, n, h);
        ASSERT_TRUE(dec.ok) << dec.error;
        std::copy(dec.rows.begin(), dec.rows.end(), into.begin() + ptrdiff_t(start * n));
      }
    }
    EXPECT_EQ(dataLines, lines) << "the blocks carry every line of the page";
    if (c.channels == 1) {
      // Raster grey is ink: the page's complement, then lines of no ink.
      Bytes ink = WidenedPixels(page, lines);
      for (auto &v : ink) v = uint8_t(255 - v);
      EXPECT_TRUE(grey == ink) << "the page, then white lines";
    } else {
      for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t i = 0; i < tagRow; ++i) {
          const uint8_t expected = y < c.height ? tags[0] : 0;
          ASSERT_EQ(tags[size_t(y) * tagRow + i], expected) << "tag line " << y;
        }
    }
  }
}

// --- image mode: painting the page from its images ------------------------------

struct JpegSource {
  struct jpeg_error_mgr base;
  std::jmp_buf jump;
};

void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegSource *>(info->err)->jump, 1); }

// Decodes one JPEG stream with the JPEG library; false on any error.
bool DecodeJpeg(const Bytes &data, uint32_t *width, uint32_t *height, uint32_t *components,
                Bytes *pixels) {
  jpeg_decompress_struct info;
  JpegSource err;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = JpegFail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, const_cast<unsigned char *>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  *width = info.output_width;
  *height = info.output_height;
  *components = uint32_t(info.output_components);
  const size_t row = size_t(*width) * *components;
  pixels->assign(row * *height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rowPointer = pixels->data() + row * info.output_scanline;
    jpeg_read_scanlines(&info, &rowPointer, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// The page painted on white paper from the stream's images with their ROPs
// (0xCC copy, 0x88 AND, 0xEE OR), as a printer would at the host's
// resolution (no band is reduced at 100 dots per inch).
struct Painted {
  Bytes canvas;
  uint32_t jpegImages = 0, deltaImages = 0, maskImages = 0;
  size_t jpegBytes = 0;
};

Painted Paint(const rixtest::PclXlStream &s, uint32_t width, uint32_t lines, uint32_t channels) {
  Painted p;
  p.canvas.assign(size_t(width) * lines * channels, 0xFF);
  int64_t rop = 0xCC, top = 0;
  const PclXlOperator *begin = nullptr;
  std::vector<const PclXlOperator *> reads;
  for (const PclXlOperator &op : s.ops) {
    if (op.op == 0x6B && op.Has(0x4C)) {
      EXPECT_EQ(op.Int(0x4C, 0), 0);
      top = op.Int(0x4C, 1);
    }
    if (op.op == 0x7B) rop = op.Int(0x2C);
    if (op.op == 0xB0) {
      begin = &op;
      reads.clear();
    }
    if (op.op == 0xB1) reads.push_back(&op);
    if (op.op != 0xB2 || begin == nullptr) continue;
    const uint32_t sw = uint32_t(begin->Int(0x6C)), sh = uint32_t(begin->Int(0x6B));
    EXPECT_EQ(begin->Int(0x67, 0), sw);
    EXPECT_EQ(begin->Int(0x67, 1), sh);
    EXPECT_EQ(sw, width);
    if (sw != width || top < 0 || uint64_t(top) + sh > lines) {
      ADD_FAILURE() << "image outside the page at " << top;
      begin = nullptr;
      continue;
    }
    const bool mask = begin->Int(0x62) == 0;
    Bytes src;  // sw x sh x channels source values
    if (mask) {
      ++p.maskImages;
      const size_t rowBytes = ((sw + 7) / 8 + 3) & ~size_t(3);
      Bytes seed, bits;
      for (const PclXlOperator *r : reads) {
        EXPECT_EQ(r->Int(0x65), 3);
        std::string error;
        EXPECT_TRUE(rixtest::DecodeDeltaRowBlock(r->data.data(), r->data.size(), rowBytes,
                                                 uint32_t(r->Int(0x63)), seed, bits, &error))
            << error;
      }
      EXPECT_EQ(bits.size(), rowBytes * sh);
      bits.resize(rowBytes * sh);
      src.resize(size_t(sw) * sh * channels);
      for (uint32_t y = 0; y < sh; ++y)
        for (uint32_t x = 0; x < sw; ++x) {
          const bool set = bits[y * rowBytes + x / 8] & (0x80 >> (x % 8));
          for (uint32_t c = 0; c < channels; ++c)
            src[(size_t(y) * sw + x) * channels + c] = set ? 0xFF : 0x00;  // 1 is white
        }
    } else if (reads.size() == 1 && reads[0]->Int(0x65) == 2) {
      ++p.jpegImages;
      p.jpegBytes += reads[0]->data.size();
      EXPECT_EQ(reads[0]->Int(0x6D), 0);
      EXPECT_EQ(reads[0]->Int(0x63), sh);
      uint32_t jw = 0, jh = 0, jc = 0;
      EXPECT_TRUE(DecodeJpeg(reads[0]->data, &jw, &jh, &jc, &src)) << "JPEG at " << top;
      EXPECT_EQ(jw, sw);
      EXPECT_EQ(jh, sh);
      EXPECT_EQ(jc, channels);
      src.resize(size_t(sw) * sh * channels);
    } else {
      ++p.deltaImages;
      const size_t row = size_t(sw) * channels, rowBytes = (row + 3) & ~size_t(3);
      Bytes seed, rows;
      for (const PclXlOperator *r : reads) {
        EXPECT_EQ(r->Int(0x65), 3);
        std::string error;
        EXPECT_TRUE(rixtest::DecodeDeltaRowBlock(r->data.data(), r->data.size(), rowBytes,
                                                 uint32_t(r->Int(0x63)), seed, rows, &error))
            << error;
      }
      rows.resize(rowBytes * sh);
      for (uint32_t y = 0; y < sh; ++y)
        src.insert(src.end(), rows.begin() + ptrdiff_t(y * rowBytes),
                   rows.begin() + ptrdiff_t(y * rowBytes + row));
    }
    uint8_t *dst = &p.canvas[size_t(top) * width * channels];
    for (size_t i = 0; i < src.size(); ++i) {
      if (rop == 0xCC) dst[i] = src[i];
      else if (rop == 0x88) dst[i] &= src[i];
      else if (rop == 0xEE) dst[i] |= src[i];
      else ADD_FAILURE() << "ROP " << rop;
    }
    begin = nullptr;
  }
  return p;
}

rixhost::JobSettings ImageSettings(uint32_t jpegQuality, bool mask) {
  rixhost::JobSettings settings;
  settings.mode = rixhost::Mode::Image;
  settings.jpegQuality = jpegQuality;
  settings.mask = mask;
  return settings;
}

// JPEG bands through the host: one JPEG block per band that decodes to the
// band, the page within a PSNR floor that rises with the quality.
TEST(RixhostBands, JpegImageModePagesDecodeToThePage) {
  struct Case {
    uint32_t channels, quality;
    double floor;
  } cases[] = {{3, 90, 30.0}, {3, 25, 24.0}, {1, 90, 38.0}};
  size_t previousBytes = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("channels " + std::to_string(c.channels) + ", quality " + std::to_string(c.quality));
    rixhost::Page page = rixhost::MakeTestChart(425, 550);
    if (c.channels == 1) page = GreyPage(425, 550);
    const rixhost::JobReport report = RunHostJob(ImageSettings(c.quality, false), page);
    EXPECT_EQ(report.bandFormat.format & 0x100u, 0u) << "image mode";
    const uint32_t lines = Strips(page.height);
    EXPECT_EQ(report.pageLines, lines);
    rixtest::PclXlStream s = rixtest::ReadPclXlJob(report.output);
    ASSERT_TRUE(s.ok) << s.error;
    const Painted p = Paint(s, page.width, lines, page.channels);
    EXPECT_EQ(p.jpegImages, lines / 64) << "every band JPEG coded";
    EXPECT_EQ(p.deltaImages, 0u);
    EXPECT_EQ(p.maskImages, 0u);
    const double psnr = Psnr(p.canvas, WidenedPixels(page, lines));
    RecordProperty("psnr_q" + std::to_string(c.quality) + "_c" + std::to_string(c.channels),
                   std::to_string(psnr));
    EXPECT_GE(psnr, c.floor);
    if (c.channels == 3 && c.quality == 25) {
      EXPECT_LT(p.jpegBytes, previousBytes) << "the band's quality reaches the encoder";
    }
    previousBytes = p.jpegBytes;
  }

  // Without --jpeg the bands stay delta-row coded and exact.
  const rixhost::Page page = rixhost::MakeTestChart(425, 550);
  const rixhost::JobReport report = RunHostJob(ImageSettings(0, false), page);
  rixtest::PclXlStream s = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(s.ok) << s.error;
  const Painted p = Paint(s, page.width, report.pageLines, 3);
  EXPECT_EQ(p.jpegImages, 0u);
  EXPECT_TRUE(p.canvas == WidenedPixels(page, report.pageLines));
}

// The mask marks the white pixels: the mask image (AND) then the colour image
// (OR) paint exactly the page; with JPEG the white paper stays exactly white
// around the marks.
TEST(RixhostBands, MaskedBandsPaintThePage) {
  for (uint32_t channels : {3u, 1u}) {
    for (uint32_t quality : {0u, 75u}) {
      SCOPED_TRACE("channels " + std::to_string(channels) + ", quality " + std::to_string(quality));
      rixhost::Page page = channels == 3 ? rixhost::MakeTestChart(203, 130) : GreyPage(203, 130);
      const rixhost::JobReport report = RunHostJob(ImageSettings(quality, true), page);
      const uint32_t lines = Strips(page.height);
      rixtest::PclXlStream s = rixtest::ReadPclXlJob(report.output);
      ASSERT_TRUE(s.ok) << s.error;
      const Painted p = Paint(s, page.width, lines, channels);
      EXPECT_EQ(p.maskImages, lines / 64) << "every band has white pixels";
      EXPECT_EQ(p.jpegImages + p.deltaImages, lines / 64);
      EXPECT_EQ(p.jpegImages != 0, quality != 0);
      const Bytes expected = WidenedPixels(page, lines);
      if (quality == 0) {
        EXPECT_TRUE(p.canvas == expected) << "the painted page differs";
      } else {
        EXPECT_GE(Psnr(p.canvas, expected), 28.0);
        size_t whiteKept = 0, white = 0;
        for (size_t px = 0; px < expected.size() / channels; ++px) {
          bool isWhite = true, kept = true;
          for (uint32_t c = 0; c < channels; ++c) {
            isWhite &= expected[px * channels + c] == 0xFF;
            kept &= p.canvas[px * channels + c] == 0xFF;
          }
          white += isWhite;
          whiteKept += isWhite && kept;
        }
        EXPECT_GT(white, 0u);
        EXPECT_EQ(whiteKept, white) << "white pixels painted over";
      }
    }
  }
}

// A band whose pixels are all non-white needs no mask image.
TEST(RixhostBands, MaskOfAPageWithoutWhiteSendsNoMaskImage) {
  rixhost::Page page;
  page.width = 64;
  page.height = 64;
  page.channels = 3;
  page.pixels.assign(size_t(64) * 64 * 3, 0x80);
  const rixhost::JobReport report = RunHostJob(ImageSettings(0, true), page);
  rixtest::PclXlStream s = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(s.ok) << s.error;
  const Painted p = Paint(s, 64, 64, 3);
  EXPECT_EQ(p.maskImages, 0u);
  EXPECT_TRUE(p.canvas == page.pixels);
}

// --- the band dump through the host ---------------------------------------------

bool Bmptopnm(const std::string &bmp, rixhost::Page *page, std::string *error) {
  const std::string pnm = bmp + ".pnm";
  const std::string command = "bmptopnm '" + bmp + "' > '" + pnm + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    *error = "bmptopnm failed on " + bmp;
    return false;
  }
  const bool read = rixhost::ReadPnm(pnm, page, error);
  std::remove(pnm.c_str());
  return read;
}

TEST(RixhostBands, BandDumpHoldsTheWidenedPage) {
  namespace fs = std::filesystem;
  const std::string folder = winconfig::HostPath(L"C:\\dumps");
  ASSERT_FALSE(folder.empty());
  std::error_code ec;
  fs::remove_all(folder, ec);
  ASSERT_TRUE(CreateDirectoryW(L"C:\\dumps", nullptr));

  const rixhost::Page page = rixhost::MakeTestChart(200, 150);
  rixhost::JobSettings settings;
  settings.mode = rixhost::Mode::Raster;
  settings.writeRasterDir = "C:\\dumps";
  EXPECT_NE(rixhost::RegistryOverlay(settings).find("\"WriteRasterDir\"=\"C:\\\\dumps\""),
            std::string::npos);
  const rixhost::JobReport report = RunHostJob(settings, page);
  const uint32_t lines = Strips(page.height);
  ASSERT_EQ(report.pageLines, lines);

  std::string dataFile, tagFile;
  int files = 0;
  for (const auto &entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    ++files;
    if (name.size() > 15 && name.compare(name.size() - 15, 15, "_data_plane.bmp") == 0)
      dataFile = entry.path().string();
    if (name.size() > 14 && name.compare(name.size() - 14, 14, "_tag_plane.bmp") == 0)
      tagFile = entry.path().string();
  }
  EXPECT_EQ(files, 2) << "one page: two bitmaps";
  ASSERT_FALSE(dataFile.empty());
  ASSERT_FALSE(tagFile.empty());

  std::string error;
  rixhost::Page data, tag;
  ASSERT_TRUE(Bmptopnm(dataFile, &data, &error)) << error;
  EXPECT_EQ(data.width, page.width);
  EXPECT_EQ(data.height, lines) << "the widened page";
  ASSERT_EQ(data.channels, 3u);
  EXPECT_TRUE(data.pixels == WidenedPixels(page, lines)) << "the data plane is the page";

  ASSERT_TRUE(Bmptopnm(tagFile, &tag, &error)) << error;
  EXPECT_EQ(tag.width, page.width);
  EXPECT_EQ(tag.height, lines);
  // The host's tags are one value over the page image and tag 0 (white)
  // below it.
  const size_t row = size_t(tag.width) * tag.channels;
  for (uint32_t y = 0; y < tag.height; ++y)
    for (size_t i = 0; i < row; ++i) {
      const uint8_t expected = y < page.height ? tag.pixels[i % tag.channels] : 0xFF;
      ASSERT_EQ(tag.pixels[y * row + i], expected) << "tag bitmap line " << y;
    }
  fs::remove_all(folder, ec);
}

// --- the test chart ----------------------------------------------------------------

// The bars and steps are indexed by position; the last column of the bar
// area is the last (black) bar at every width.
TEST(RixhostBands, TestChartStaysInsideItsTables) {
  for (uint32_t width : {850u, 765u, 1000u, 4961u, 21u, 20u, 7u, 1u}) {
    const rixhost::Page page = rixhost::MakeTestChart(width, 1100);
    ASSERT_EQ(page.pixels.size(), size_t(width) * 1100 * 3);
    const uint32_t left = width / 20, span = width - 2 * left;
    if (left <= 2) continue;  // the frame lies over the bars of a tiny chart
    const uint32_t y = 1100 / 20 + 1;
    const uint8_t *first = &page.pixels[(size_t(y) * width + left) * 3];
    const uint8_t *last = &page.pixels[(size_t(y) * width + left + span - 1) * 3];
    EXPECT_EQ(first[0] & first[1] & first[2], 255) << width << ": first bar white";
    EXPECT_EQ(last[0] | last[1] | last[2], 0) << width << ": last bar black";
  }
}

}  // namespace
