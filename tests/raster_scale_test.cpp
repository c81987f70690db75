// Bilinear scaling and rectangle statistics against direct computations.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "raster/scale.h"
#include "raster/scale_rows.h"
#include "support/scale_plain.h"

namespace {

struct ScaleCase {
  uint32_t sw, sh, dw, dh, bpp, planar, srcPad, dstPad;
};

// The scaler's public formula, computed directly; neighbours beyond the
// source edge are the edge sample.
std::vector<uint8_t> Reference(const std::vector<uint8_t> &src, const ScaleCase &c,
                               uint32_t srcStride, uint32_t dstStride) {
  const uint32_t p = c.bpp / 8;
  std::vector<uint8_t> out(c.planar ? size_t(p) * c.dw * c.dh : size_t(dstStride) * c.dh, 0);
  const double xr = double(c.sw - 1) / c.dw, yr = double(c.sh - 1) / c.dh;
  auto at = [&](uint32_t x, uint32_t y, uint32_t ch) -> double {
    x = x < c.sw ? x : c.sw - 1;
    y = y < c.sh ? y : c.sh - 1;
    return c.planar ? src[size_t(ch) * c.sw * c.sh + size_t(y) * c.sw + x]
                    : src[size_t(y) * srcStride + size_t(x) * p + ch];
  };
  for (uint32_t y = 0; y < c.dh; ++y)
    for (uint32_t x = 0; x < c.dw; ++x) {
      const double sx = x * xr, sy = y * yr;
      const uint32_t ix = uint32_t(sx), iy = uint32_t(sy);
      const double fx = sx - ix, fy = sy - iy;
      for (uint32_t ch = 0; ch < p; ++ch) {
        const double v = (at(ix, iy, ch) * (1 - fx) + at(ix + 1, iy, ch) * fx) * (1 - fy) +
                         at(ix, iy + 1, ch) * fy * (1 - fx) + at(ix + 1, iy + 1, ch) * fx * fy;
        const size_t o = c.planar ? size_t(ch) * c.dw * c.dh + size_t(y) * c.dw + x
                                  : size_t(y) * dstStride + size_t(x) * p + ch;
        out[o] = uint8_t(v);
      }
    }
  return out;
}

TEST(ScaleImageBilinear, MatchesTheDirectFormula) {
  const ScaleCase cases[] = {
      {4, 4, 2, 2, 8, 0, 0, 0},     {64, 48, 32, 24, 24, 0, 4, 3}, {64, 48, 32, 24, 24, 1, 0, 0},
      {7, 5, 3, 9, 32, 0, 1, 2},    {1, 9, 4, 3, 24, 0, 0, 0},     {9, 1, 3, 4, 8, 0, 0, 0},
      {1, 1, 3, 3, 24, 0, 0, 0},    {1, 1, 1, 1, 8, 1, 0, 0},      {640, 600, 320, 300, 24, 0, 0, 0},
      {5, 3, 17, 11, 16, 0, 2, 0},  {2, 2, 2, 2, 8, 0, 0, 0},
  };
  std::mt19937 rng(5);
  for (const auto &c : cases) {
    const uint32_t p = c.bpp / 8;
    const uint32_t srcStride = c.sw * p + c.srcPad, dstStride = c.dw * p + c.dstPad;
    // Exactly sized source: a read past it is caught by the sanitizer.
    std::vector<uint8_t> src(c.planar ? size_t(p) * c.sw * c.sh
                                      : size_t(srcStride) * (c.sh - 1) + c.sw * p);
    for (auto &b : src) b = uint8_t(rng());
    const size_t dstSize = c.planar ? size_t(p) * c.dw * c.dh : size_t(dstStride) * c.dh;
    std::vector<uint8_t> dst(dstSize + 16, 0);
    ScaleImageBilinear(src.data(), srcStride, c.sw, c.sh, dst.data(), dstStride, c.dw, c.dh,
                       c.bpp, c.planar);
    std::vector<uint8_t> expected = Reference(src, c, srcStride, dstStride);
    expected.resize(dstSize + 16, 0);
    EXPECT_EQ(dst, expected) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " bpp "
                             << c.bpp << " planar " << c.planar;
  }
}

TEST(ScaleImageBilinear, KnownSamplesAndDepthsBelowOneByte) {
  std::vector<uint8_t> src(16);
  for (int i = 0; i < 16; ++i) src[i] = uint8_t(10 * i + 3);
  std::vector<uint8_t> dst(4, 0);
  ScaleImageBilinear(src.data(), 4, 4, 4, dst.data(), 2, 2, 2, 8, 0);
  EXPECT_EQ(dst[0], src[0]);
  EXPECT_EQ(dst[3], (src[5] + src[6] + src[9] + src[10]) / 4);
  std::vector<uint8_t> untouched(4, 0x5A);
  ScaleImageBilinear(src.data(), 4, 4, 4, untouched.data(), 2, 2, 2, 4, 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(4, 0x5A));
  ScaleImageBilinear(src.data(), 4, 4, 4, untouched.data(), 2, 0, 2, 8, 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(4, 0x5A));
}

TEST(ImageRectStatistics, MeansFollowTheRowMeanRule) {
  const uint8_t two[] = {1, 2, 3, 4};
  ImageRect r{0, 0, 2, 2};
  uint32_t mean = 0;
  ImageRectMean8(two, 2, &r, &mean, 1);
  EXPECT_EQ(mean, 2u);

  std::mt19937 rng(3);
  const uint32_t w = 37, h = 23, ch = 4, stride = w * ch + 5;
  std::vector<uint8_t> px8(size_t(stride) * h);
  std::vector<uint16_t> px16(size_t(w) * ch * h);
  for (auto &b : px8) b = uint8_t(rng());
  for (auto &b : px16) b = uint16_t(rng());
  const ImageRect rects[] = {{0, 0, 37, 23}, {3, 2, 20, 9}, {36, 22, 37, 23}, {5, 5, 6, 20}};
  for (const auto &rect : rects) {
    uint32_t got8[4], got16[4];
    ImageRectMean8(px8.data(), stride, &rect, got8, ch);
    ImageRectMean16(px16.data(), w * ch * 2, &rect, got16, ch);
    const uint32_t rw = uint32_t(rect.right - rect.left), rh = uint32_t(rect.bottom - rect.top);
    for (uint32_t c = 0; c < ch; ++c) {
      float acc8 = 0, acc16 = 0;
      for (int32_t y = rect.top; y < rect.bottom; ++y) {
        uint32_t s8 = 0, s16 = 0;
        for (int32_t x = rect.left; x < rect.right; ++x) {
          s8 += px8[size_t(y) * stride + x * ch + c];
          s16 += px16[size_t(y) * w * ch + x * ch + c];
        }
        acc8 += float(s8 / rw) * (1.0f / float(rh));
        acc16 += float(s16 / rw) * (1.0f / float(rh));
      }
      EXPECT_EQ(got8[c], uint32_t(acc8));
      EXPECT_EQ(got16[c], uint32_t(acc16));
    }
  }
}

TEST(ImageRectStatistics, BitCoverageCountsTheRectangleOnly) {
  const uint8_t full[] = {0xFF, 0xFF};
  const uint8_t half[] = {0x0F, 0x00};
  ImageRect r{3, 0, 13, 1};
  EXPECT_FLOAT_EQ(ImageRectBitCoverage(full, 2, &r), 1.0f);
  EXPECT_FLOAT_EQ(ImageRectBitCoverage(half, 2, &r), 0.4f);

  std::mt19937 rng(11);
  const uint32_t stride = 40, h = 9;
  std::vector<uint8_t> bits(stride * h);
  for (auto &b : bits) b = uint8_t(rng());
  const ImageRect rects[] = {{0, 0, 320, 9}, {1, 1, 2, 2}, {5, 0, 7, 3},   {7, 2, 9, 8},
                             {13, 0, 301, 9}, {8, 3, 16, 4}, {63, 0, 129, 5}};
  for (const auto &rect : rects) {
    uint32_t count = 0;
    for (int32_t y = rect.top; y < rect.bottom; ++y)
      for (int32_t x = rect.left; x < rect.right; ++x)
        count += (bits[y * stride + x / 8] >> (7 - x % 8)) & 1;
    const float expected =
        float(count) / (float(rect.right - rect.left) * float(rect.bottom - rect.top));
    EXPECT_FLOAT_EQ(ImageRectBitCoverage(bits.data(), stride, &rect), expected)
        << rect.left << "," << rect.top << "," << rect.right << "," << rect.bottom;
  }
}

}  // namespace

// The vector form against the plain scaler it replaced: every byte the same
// for reductions and enlargements of 1 to 4 samples a pixel, interleaved and
// planar, padded strides, sources of one column or row, and a source that
// ends exactly at its last sample (the loads must stay inside it).
TEST(ScaleImageBilinear, MatchesThePlainForm) {
  const bool wide = g_scaleWideRows;
  for (bool useWide : {false, true}) {
    if (useWide && !wide) break;  // the processor has no AVX2
    g_scaleWideRows = useWide;
    std::mt19937 rng(9);
    struct Size {
      uint32_t sw, sh, dw, dh;
    };
    const Size sizes[] = {{5100, 4, 2550, 2}, {640, 600, 320, 300}, {97, 31, 48, 15},
                          {13, 7, 40, 21},    {1, 9, 3, 4},         {9, 1, 4, 3},
                          {2, 2, 1, 1},       {333, 17, 332, 16},   {64, 64, 64, 64}};
    for (const Size &z : sizes) {
      for (uint32_t p : {1u, 2u, 3u, 4u}) {
        for (uint32_t planar : {0u, 1u}) {
          const uint32_t pad = planar ? 0 : rng() % 5;
          const uint32_t sstride = z.sw * p + pad, dstride = z.dw * p + pad;
          // The source holds exactly its bytes: the last row has no padding.
          std::vector<uint8_t> src(size_t(sstride) * (z.sh - 1) + size_t(z.sw) * p);
          for (auto &b : src) b = uint8_t(rng() % 3 == 0 ? 255 : rng());
          std::vector<uint8_t> a(size_t(dstride) * z.dh, 0x5A), b(a);
          ScaleImageBilinear(src.data(), sstride, z.sw, z.sh, a.data(), dstride, z.dw, z.dh, 8 * p,
                             planar);
          rixtest::PlainScaleImageBilinear(src.data(), sstride, z.sw, z.sh, b.data(), dstride, z.dw,
                                           z.dh, 8 * p, planar);
          EXPECT_EQ(a, b) << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh << " p " << p
                          << " planar " << planar << " avx2 " << useWide;
        }
      }
    }
  }
  g_scaleWideRows = wide;
}
