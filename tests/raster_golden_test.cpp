// Golden streams: the block coder, the delta-row coders, the bilinear scaler
// and the raster and image band writers on small fixed crops, compared byte
// for byte with streams kept in tests/golden. The crops (text, photograph,
// noise, a real page) are kept there too, so the expectations do not depend
// on any generator. A faster routine must leave every one of these bytes as
// it is.
//
// RIX_GOLDEN_WRITE=1 rewrites the expected files from the code under test
// (only when a change of output is intended).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/band_image.h"
#include "core/band_writers.h"
#include "core/output.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "pal/pal.h"
#include "raster/coder_frontends.h"
#include "raster/delta_row.h"
#include "raster/lumvex.h"
#include "raster/scale.h"
#include "support/deltarow_decoder.h"
#include "support/image_capture.h"
#include "support/lumvex_decoder.h"
#include "support/raster_host_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string GoldenPath(const std::string &name) {
  return std::string(RIX_SOURCE_DIR) + "/tests/golden/" + name;
}

bool Load(const std::string &name, Bytes *out) {
  std::ifstream in(GoldenPath(name), std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool Writing() {
  const char *w = std::getenv("RIX_GOLDEN_WRITE");
  return w != nullptr && std::strcmp(w, "1") == 0;
}

// Compares bytes with the kept file (or writes it when asked to).
void ExpectGolden(const std::string &name, const Bytes &actual) {
  if (Writing()) {
    std::ofstream out(GoldenPath(name), std::ios::binary);
    out.write(reinterpret_cast<const char *>(actual.data()),
              static_cast<std::streamsize>(actual.size()));
    ASSERT_TRUE(static_cast<bool>(out)) << name;
    return;
  }
  Bytes expected;
  ASSERT_TRUE(Load(name, &expected)) << "missing " << GoldenPath(name);
  ASSERT_EQ(expected.size(), actual.size()) << name;
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(expected[i], actual[i]) << name << ": first difference at byte " << i;
  }
}

// The kept crops: RGB, rows packed.
struct Crop {
  const char *file;
  uint32_t width, height;
};
constexpr Crop kText = {"text_133x45.rgb", 133, 45};
constexpr Crop kPhoto = {"photo_133x45.rgb", 133, 45};
constexpr Crop kNoise = {"noise_69x21.rgb", 69, 21};
constexpr Crop kReal = {"real_301x77.rgb", 301, 77};
constexpr Crop kCrops[] = {kText, kPhoto, kNoise, kReal};

Bytes Pixels(const Crop &c) {
  Bytes px;
  EXPECT_TRUE(Load(c.file, &px)) << c.file;
  EXPECT_EQ(px.size(), size_t(c.width) * c.height * 3) << c.file;
  return px;
}

// A white page of width blocks by 2 strips: every block but the first of
// the page extends one open run, so the count byte rolls over at 255. A
// dark dot every `gap` blocks (0: none) breaks the run.
Bytes WhitePage(uint32_t width, uint32_t height, uint32_t gap) {
  Bytes px(size_t(width) * height * 3, 0xFF);
  if (gap != 0) {
    for (uint32_t x = 3; x < width; x += 8 * gap) {
      uint8_t *p = &px[(size_t(height / 2) * width + x) * 3];
      p[0] = 0x20, p[1] = 0x30, p[2] = 0x40;
    }
  }
  return px;
}

int32_t CodeLumvex(Lumvex &coder, const Bytes &px, uint32_t w, uint32_t h, int32_t comps,
                   uint32_t stripMode, double q, Bytes *out) {
  out->assign(LumvexCompressBound(w, h, comps) + 64, 0);
  const int32_t n = coder.compress(px.data(), int32_t(w), int32_t(h), out->data(), comps,
                                   LumvexParams{stripMode, 0, q}, uint32_t(out->size()));
  out->resize(n > 0 ? size_t(n) : 0);
  return n;
}

TEST(Golden, LumvexCropsAtEveryQuality) {
  // The qualities reach every block form: 4-bit palettes and flat blocks at
  // the low end, two-colour and cell forms in the middle, raw pixels at
  // the top; 0 is the default.
  const double qualities[] = {0.0, 2.5, 6.0, 9.0, 13.0, 16.0, 24.0, 40.0, 100.0, 250.0};
  for (const Crop &c : kCrops) {
    const Bytes px = Pixels(c);
    Bytes all;
    for (double q : qualities) {
      Lumvex coder;
      Bytes s;
      ASSERT_GT(CodeLumvex(coder, px, c.width, c.height, 3, 1, q, &s), 0) << c.file << " q " << q;
      lumvextest::Decoded d;
      std::string err;
      EXPECT_TRUE(lumvextest::LumvexDecode(s.data(), s.size(), &d, &err)) << c.file << ": " << err;
      all.insert(all.end(), s.begin(), s.end());
    }
    ExpectGolden(std::string("lumvex_") + c.file + ".lvx", all);
  }
}

TEST(Golden, LumvexComponentsTilesAndReusedCoder) {
  struct Case {
    const char *name;
    const Crop &crop;
    uint32_t width;  // the crop's bytes read with this width
    int32_t comps;
    uint32_t stripMode;
    double q;
  };
  const Case cases[] = {
      {"grey_text", kText, 399, 1, 1, 0.0},   {"grey_photo", kPhoto, 399, 1, 1, 10.0},
      {"cmyk_text", kText, 99, 4, 1, 0.0},    {"cmyk_photo", kPhoto, 99, 4, 1, 30.0},
      {"cmyk_noise", kNoise, 51, 4, 1, 300.0}, {"tile_text", kText, 133, 3, 0, 16.0},
      {"tile_photo", kPhoto, 133, 3, 0, 9.0}, {"tile_real", kReal, 301, 3, 0, 16.0},
  };
  for (const Case &c : cases) {
    const Bytes px = Pixels(c.crop);
    const uint32_t h = uint32_t(px.size() / (size_t(c.width) * c.comps));
    Lumvex coder;
    Bytes s;
    ASSERT_GT(CodeLumvex(coder, px, c.width, h, c.comps, c.stripMode, c.q, &s), 0) << c.name;
    ExpectGolden(std::string("lumvex_") + c.name + ".lvx", s);
  }
  // One coder object for a wide image and then narrower, shorter ones: the
  // bytes its strip buffer keeps from the earlier calls show in the last
  // pixel of each row.
  Lumvex coder;
  Bytes all, s;
  const Bytes real = Pixels(kReal), photo = Pixels(kPhoto), noise = Pixels(kNoise);
  ASSERT_GT(CodeLumvex(coder, real, 301, 77, 3, 1, 6.0, &s), 0);
  all.insert(all.end(), s.begin(), s.end());
  ASSERT_GT(CodeLumvex(coder, photo, 133, 13, 3, 1, 6.0, &s), 0);
  all.insert(all.end(), s.begin(), s.end());
  ASSERT_GT(CodeLumvex(coder, noise, 69, 5, 3, 1, 3.0, &s), 0);
  all.insert(all.end(), s.begin(), s.end());
  ASSERT_GT(CodeLumvex(coder, noise, 60, 3, 4, 1, 3.0, &s), 0);
  all.insert(all.end(), s.begin(), s.end());
  ExpectGolden("lumvex_reused_coder.lvx", all);
}

TEST(Golden, LumvexWhiteRunsRollOver) {
  struct Case {
    const char *name;
    uint32_t width, height, gap;
    double q;
  };
  const Case cases[] = {
      {"white_2400x16", 2400, 16, 0, 16.0},   // 600 blocks: two roll-overs
      {"white_2045x13", 2045, 13, 0, 16.0},   // partial right and bottom blocks
      {"white_dots_2400x16", 2400, 16, 254, 16.0},
      {"white_dots_2048x8", 2048, 8, 255, 1.0},
      {"white_low_budget", 2400, 8, 0, 0.25},
  };
  for (const Case &c : cases) {
    Lumvex coder;
    Bytes s;
    ASSERT_GT(CodeLumvex(coder, WhitePage(c.width, c.height, c.gap), c.width, c.height, 3, 1,
                         c.q, &s),
              0)
        << c.name;
    ExpectGolden(std::string("lumvex_") + c.name + ".lvx", s);
  }
}

TEST(Golden, DeltaRowEncoders) {
  for (const Crop &c : kCrops) {
    const Bytes px = Pixels(c);
    const uint32_t n = c.width * 3;
    // The self-contained encoder, every row against the one above.
    Bytes all;
    Bytes out(CmnDeltaRowWorstCase(n));
    for (uint32_t y = 0; y < c.height; ++y) {
      const uint8_t *seed = y == 0 ? nullptr : &px[size_t(y - 1) * n];
      const uint32_t k = CmnEncodeDeltaRow(seed, &px[size_t(y) * n], out.data(), n);
      all.push_back(uint8_t(k)), all.push_back(uint8_t(k >> 8));
      all.insert(all.end(), out.begin(), out.begin() + k);
    }
    ExpectGolden(std::string("cmn_deltarow_") + c.file + ".drc", all);

    // The module's writer: rows with their length fields, in calls of 7
    // rows.
    rixtest::ImageTestState ts;
    Bytes rows(px);
    RixRowBlock request{rows.data(), c.width, c.height, n, 0, 7, 0xFFFFFFFF};
    Bytes coded;
    while (request.rowsDone < c.height) {
      const uint32_t before = request.rowsDone;
      const uint32_t k = ts.DeltaCompress(&request);
      ASSERT_GT(request.rowsDone, before);
      coded.insert(coded.end(), ts.get()->deltaRowWork.buffer, ts.get()->deltaRowWork.buffer + k);
      ts.get()->deltaRowState->outputCursor = ts.get()->deltaRowState->outputStart;
    }
    Bytes seed, decoded;
    std::string err;
    EXPECT_TRUE(rixtest::DecodeDeltaRowBlock(coded.data(), coded.size(), n, c.height, seed,
                                             decoded, &err))
        << c.file << ": " << err;
    EXPECT_EQ(decoded, px) << c.file;
    ExpectGolden(std::string("deltarow_") + c.file + ".drc", coded);
  }
}

TEST(Golden, BilinearScaler) {
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{66, 22}, {33, 11}, {120, 40}, {1, 1}, {133, 45}, {7, 44}};
  for (const Crop &c : kCrops) {
    const Bytes px = Pixels(c);
    Bytes all;
    for (const Size &s : sizes) {
      // Interleaved 1, 3 and 4 samples a pixel (the crop's bytes read with
      // a width that fits), and planar 3.
      for (uint32_t p : {1u, 3u, 4u}) {
        const uint32_t w = c.width * 3 / p;
        Bytes out(size_t(s.w) * p * s.h, 0xAB);
        ScaleImageBilinear(px.data(), w * p, w, c.height, out.data(), s.w * p, s.w, s.h, 8 * p, 0);
        all.insert(all.end(), out.begin(), out.end());
      }
      Bytes planar(size_t(s.w) * 3 * s.h, 0xAB);
      ScaleImageBilinear(px.data(), 0, c.width, c.height, planar.data(), 0, s.w, s.h, 24, 1);
      all.insert(all.end(), planar.begin(), planar.end());
    }
    ExpectGolden(std::string("scale_") + c.file + ".raw", all);
  }
}

RixImage BandOf(uint32_t format, uint32_t top, uint32_t width, uint32_t rows, uint8_t *pixels,
                uint32_t stride, uint8_t *tag, uint32_t tagStride, uint32_t tagBits) {
  RixImage band{};
  band.format = format;
  band.top = int32_t(top);
  band.width = int32_t(width);
  band.rows = int32_t(rows);
  band.planeCount = tag != nullptr ? 2 : 1;
  band.data.bitsPerPixel = 24;
  band.data.width = int32_t(width);
  band.data.rows = int32_t(rows);
  band.data.stride = int32_t(stride);
  band.data.pixels = pixels;
  if (tag != nullptr) {
    band.tag.bitsPerPixel = uint8_t(tagBits);
    band.tag.width = int32_t(width);
    band.tag.rows = int32_t(rows);
    band.tag.stride = int32_t(tagStride);
    band.tag.pixels = tag;
  }
  return band;
}

TEST(Golden, RasterBandWriter) {
  for (const Crop &c : kCrops) {
    const Bytes px = Pixels(c);
    rixtest::HostCapture host;
    auto state = std::make_unique<RixState>();
    state->bandAlignV = 16;
    state->rasterVersion = 0x40000;
    state->pageTop = 0;
    state->pageBottom = int32_t(c.height);
    // Padded rows and a tag plane of mixed objects.
    const uint32_t stride = (c.width * 3 + 7) / 4 * 4;
    const uint32_t tagStride = (c.width * 2 / 8 + 4) / 4 * 4;
    Bytes data(size_t(stride) * c.height, 0x5A), tag(size_t(tagStride) * c.height);
    for (uint32_t y = 0; y < c.height; ++y) {
      std::memcpy(&data[size_t(y) * stride], &px[size_t(y) * c.width * 3], c.width * 3);
      for (uint32_t i = 0; i < tagStride; ++i) tag[size_t(y) * tagStride + i] = uint8_t(y * 7 + i / 5);
    }
    for (uint32_t top = 0; top < c.height; top += 32) {
      const uint32_t rows = std::min(32u, c.height - top);
      RixImage band = BandOf(RIX_FORMAT_COLOR, top, c.width, rows, &data[size_t(top) * stride],
                             stride, &tag[size_t(top) * tagStride], tagStride, 2);
      ASSERT_EQ(0, BandRasterMode(state.get(), &band)) << c.file;
    }
    ZemBufferFlush(state.get());
    PalFree(state->coderWork.buffer);
    state->coderWork.buffer = nullptr;
    ExpectGolden(std::string("band_raster_") + c.file + ".pxl", host.output);
  }
}

TEST(Golden, ImageBandWriter) {
  // 600 dpi: bands of 64 rows and more are sent reduced; 16-row bands at
  // full size. Delta-row coded, with and without a mask plane.
  for (const Crop &c : kCrops) {
    const Bytes px = Pixels(c);
    Bytes all;
    for (uint32_t bandRows : {16u, 64u, 77u}) {
      for (bool mask : {false, true}) {
        rixtest::ImageTestState ts;
        ts.get()->xResolution = 600;
        ts.get()->yResolution = 600;
        Bytes work(px);
        const uint32_t maskStride = (c.width + 31) / 32 * 4;
        Bytes bits(size_t(maskStride) * c.height);
        for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(i * 37 >> 3);
        for (uint32_t top = 0; top < c.height; top += bandRows) {
          const uint32_t rows = std::min(bandRows, c.height - top);
          RixImage band = BandOf(4, top, c.width, rows, &work[size_t(top) * c.width * 3],
                                 c.width * 3, mask ? &bits[size_t(top) * maskStride] : nullptr,
                                 maskStride, 1);
          ASSERT_EQ(0, BandImageMode(ts.get(), &band)) << c.file;
        }
        const Bytes &out = ts.Flushed();
        all.insert(all.end(), out.begin(), out.end());
      }
    }
    ExpectGolden(std::string("band_image_") + c.file + ".pxl", all);
  }
  // A band large enough to be sent reduced at 600 dpi: the real crop laid
  // 2 x 7 times.
  const Bytes real = Pixels(kReal);
  const uint32_t w = 2 * kReal.width, h = 7 * kReal.height;
  Bytes band(size_t(w) * 3 * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; x += kReal.width)
      std::memcpy(&band[(size_t(y) * w + x) * 3], &real[size_t(y % kReal.height) * kReal.width * 3],
                  kReal.width * 3);
  uint32_t sw = 0, sh = 0;
  ImageBandSourceSize(w, h, 600, &sw, &sh);
  ASSERT_EQ(sw, w / 2);
  rixtest::ImageTestState ts;
  ts.get()->xResolution = 600;
  ts.get()->yResolution = 600;
  RixImage image = BandOf(4, 0, w, h, band.data(), w * 3, nullptr, 0, 1);
  ASSERT_EQ(0, BandImageMode(ts.get(), &image));
  ExpectGolden("band_image_reduced_602x539.pxl", ts.Flushed());
}

}  // namespace
