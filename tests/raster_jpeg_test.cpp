// JPEG band encoder: every stream is decoded by the JPEG library's own
// decoder and compared with the band.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "pal/pal.h"
#include "raster/jpeg_band_encoder.h"

namespace {

struct Decoded {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int components = 0;
  bool jfif = false;
  int densityUnit = -1;
  int xDensity = 0, yDensity = 0;
  std::vector<uint8_t> pixels;
};

struct DecodeError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void DecodeErrorExit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<DecodeError *>(cinfo->err)->jump, 1);
}

// Only library frames lie between the jump and this frame, and this frame
// holds nothing with a destructor.
void DecodeInto(const uint8_t *data, size_t size, Decoded *out) {
  static jpeg_decompress_struct cinfo;
  static DecodeError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = DecodeErrorExit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    out->ok = false;
    return;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, const_cast<uint8_t *>(data), (unsigned long)size);
  jpeg_read_header(&cinfo, TRUE);
  out->jfif = cinfo.saw_JFIF_marker;
  out->densityUnit = cinfo.density_unit;
  out->xDensity = cinfo.X_density;
  out->yDensity = cinfo.Y_density;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->components = cinfo.output_components;
  out->pixels.resize(size_t(out->width) * out->height * out->components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + size_t(cinfo.output_scanline) * out->width *
                                            out->components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out->ok = true;
}

Decoded Decode(const uint8_t *data, size_t size) {
  Decoded d;
  DecodeInto(data, size, &d);
  return d;
}

// A photographic-looking test band: smooth gradients with some detail.
std::vector<uint8_t> MakeBand(uint32_t w, uint32_t h, uint32_t channels, uint32_t stride,
                              bool noise, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> band(size_t(stride) * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        double v = 128 + 100 * std::sin((x + 13.0 * c) / 23.0) * std::cos((y + 7.0 * c) / 31.0);
        if (noise) v = double(rng() & 0xFF);
        band[size_t(y) * stride + x * channels + c] = uint8_t(std::lround(v));
      }
  return band;
}

double Psnr(const std::vector<uint8_t> &band, uint32_t w, uint32_t h, uint32_t channels,
            uint32_t stride, const std::vector<uint8_t> &decoded) {
  double se = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < w * channels; ++i) {
      double d = double(band[size_t(y) * stride + i]) - decoded[size_t(y) * w * channels + i];
      se += d * d;
    }
  double mse = se / (double(w) * h * channels);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Stream {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

Stream Encode(JpegBandEncoder &enc, const std::vector<uint8_t> &band, uint32_t w, uint32_t h,
              uint32_t stride, uint32_t bpp, int quality) {
  uint8_t *data = nullptr;
  uint32_t size = 0;
  Stream s;
  s.ok = enc.compress(band.data(), w, h, stride, 600, 600, bpp, &data, &size, quality);
  if (s.ok) s.bytes.assign(data, data + size);
  delete[] data;
  return s;
}

TEST(JpegBandEncoder, SmallGreyBandIsAJfifStreamAt600Dpi) {
  JpegBandEncoder enc;
  auto band = MakeBand(16, 16, 1, 16, false);
  Stream s = Encode(enc, band, 16, 16, 16, 8, 75);
  ASSERT_TRUE(s.ok);
  ASSERT_GT(s.bytes.size(), 20u);
  EXPECT_EQ(s.bytes[0], 0xFF);
  EXPECT_EQ(s.bytes[1], 0xD8);
  // APP0 "JFIF\0", version, unit 1, densities 600 and 600 (big-endian).
  ASSERT_EQ(s.bytes[2], 0xFF);
  ASSERT_EQ(s.bytes[3], 0xE0);
  EXPECT_EQ(std::memcmp(&s.bytes[6], "JFIF", 5), 0);
  EXPECT_EQ(s.bytes[13], 1);
  EXPECT_EQ(s.bytes[14] << 8 | s.bytes[15], 600);
  EXPECT_EQ(s.bytes[16] << 8 | s.bytes[17], 600);
  EXPECT_EQ(s.bytes[s.bytes.size() - 2], 0xFF);
  EXPECT_EQ(s.bytes[s.bytes.size() - 1], 0xD9);
  Decoded d = Decode(s.bytes.data(), s.bytes.size());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 16u);
  EXPECT_EQ(d.height, 16u);
  EXPECT_EQ(d.components, 1);
  EXPECT_TRUE(d.jfif);
  EXPECT_EQ(d.densityUnit, 1);
  EXPECT_EQ(d.xDensity, 600);
  EXPECT_EQ(d.yDensity, 600);
}

// Colour and grey bands, with padded strides, at two qualities: decoded
// size and components, PSNR floors, size growing with quality.
TEST(JpegBandEncoder, DecodesCloseToTheBandAndGrowsWithQuality) {
  struct Case {
    uint32_t w, h, bpp, stride;
  } cases[] = {{200, 150, 24, 600}, {203, 77, 24, 612}, {256, 64, 8, 256}, {99, 40, 8, 128}};
  for (const auto &c : cases) {
    const uint32_t ch = c.bpp / 8;
    auto band = MakeBand(c.w, c.h, ch, c.stride, false);
    JpegBandEncoder enc;
    size_t lastSize = 0;
    for (int q : {30, 60, 90}) {
      Stream s = Encode(enc, band, c.w, c.h, c.stride, c.bpp, q);
      ASSERT_TRUE(s.ok) << c.w << "x" << c.h << " q" << q;
      Decoded d = Decode(s.bytes.data(), s.bytes.size());
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.width, c.w);
      EXPECT_EQ(d.height, c.h);
      EXPECT_EQ(d.components, int(ch));
      double psnr = Psnr(band, c.w, c.h, ch, c.stride, d.pixels);
      const double floor = q == 30 ? 28.0 : q == 60 ? 32.0 : 38.0;
      EXPECT_GT(psnr, floor) << c.w << "x" << c.h << " q" << q;
      EXPECT_GT(s.bytes.size(), lastSize) << "q" << q;
      lastSize = s.bytes.size();
    }
  }
}

TEST(JpegBandEncoder, StreamsBeyondOneChunkArriveWhole) {
  const uint32_t w = 512, h = 512;
  auto band = MakeBand(w, h, 3, w * 3, true);
  JpegBandEncoder enc;
  Stream s = Encode(enc, band, w, h, w * 3, 24, 95);
  ASSERT_TRUE(s.ok);
  EXPECT_GT(s.bytes.size(), 3u * 65535u);
  Decoded d = Decode(s.bytes.data(), s.bytes.size());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.height, h);
  // Colour noise loses most of its chroma to subsampling: only a loose floor.
  EXPECT_GT(Psnr(band, w, h, 3, w * 3, d.pixels), 10.0);
  // The same encoder codes a small band afterwards: its vector starts over.
  auto small = MakeBand(8, 8, 1, 8, false);
  Stream t = Encode(enc, small, 8, 8, 8, 8, 75);
  ASSERT_TRUE(t.ok);
  EXPECT_LT(t.bytes.size(), 65535u);
  EXPECT_TRUE(Decode(t.bytes.data(), t.bytes.size()).ok);
}

TEST(JpegBandEncoder, RefusesOtherDepthsAndLibraryErrors) {
  JpegBandEncoder enc;
  auto band = MakeBand(16, 16, 2, 32, false);
  uint8_t *data = reinterpret_cast<uint8_t *>(1);
  uint32_t size = 5;
  EXPECT_FALSE(enc.compress(band.data(), 16, 16, 32, 600, 600, 16, &data, &size, 75));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  // Fatal errors of the library come back as false, and the encoder is
  // still usable.
  EXPECT_FALSE(enc.compress(band.data(), 0, 16, 32, 600, 600, 8, &data, &size, 75));
  EXPECT_NE(enc.lastError(), 0);
  EXPECT_FALSE(enc.compress(band.data(), 70000, 1, 70000, 600, 600, 8, &data, &size, 75));
  EXPECT_FALSE(enc.compress(band.data(), 16, 16, 40, 600, 600, 24, &data, &size, 75))
      << "a stride shorter than a row";
  auto grey = MakeBand(16, 16, 1, 16, false);
  Stream s = Encode(enc, grey, 16, 16, 16, 8, 75);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(Decode(s.bytes.data(), s.bytes.size()).ok);
}

// The back end has no backing store: asking for one raises the library's
// fatal error through the object's error manager.
int BackingStoreError() {
  static jpeg_compress_struct cinfo;
  static DecodeError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = DecodeErrorExit;
  if (setjmp(err.jump)) {
    const int code = err.pub.msg_code;
    jpeg_destroy_compress(&cinfo);
    return code;
  }
  jpeg_create_compress(&cinfo);
  jpeg_open_backing_store(reinterpret_cast<j_common_ptr>(&cinfo), nullptr, 1000);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

TEST(JpegMemoryBackEnd, HasNoBackingStore) { EXPECT_EQ(BackingStoreError(), JERR_NO_BACKING_STORE); }

// The library's memory really comes from the module's back end: its
// allocations are counted there, they all come back, and a platform-layer
// failure reaches the library as a fatal error that compress reports.
TEST(JpegMemoryBackEnd, ServesTheLibrary) {
  auto band = MakeBand(64, 64, 3, 192, false);
  JpegMemoryStats before = JpegMemoryGetStats();
  {
    JpegBandEncoder enc;
    Stream s = Encode(enc, band, 64, 64, 192, 24, 80);
    ASSERT_TRUE(s.ok);
  }
  JpegMemoryStats after = JpegMemoryGetStats();
  EXPECT_GT(after.allocations, before.allocations);
  EXPECT_GT(after.initCalls, before.initCalls);
  EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);

  // Fail each of the first platform requests in turn: the library's fatal
  // out-of-memory error comes back as false (some requests the library
  // retries smaller, so not every failure is fatal).
  int refused = 0;
  for (uint32_t k = 0; k < 12; ++k) {
    PalSetAllocFailAt(PalGetAllocCount() + k);
    bool ok;
    {
      JpegBandEncoder enc;
      ok = Encode(enc, band, 64, 64, 192, 24, 80).ok;
    }
    PalSetAllocFailAt(0);
    refused += !ok;
  }
  EXPECT_GE(refused, 6);
  JpegMemoryStats end = JpegMemoryGetStats();
  EXPECT_EQ(end.allocations - after.allocations, end.frees - after.frees);
  EXPECT_EQ(jpeg_mem_available(nullptr, 10, 5000, 0), 5000u);
}

}  // namespace
