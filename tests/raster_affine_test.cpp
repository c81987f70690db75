// Affine matrix operations, the matrix stack, and affine drawing against a
// direct reference computation of the mapping and the sampling.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "raster/affine_draw.h"
#include "raster/affine_matrix.h"

namespace {

AffineMatrix M(float a, float b, float c, float d, float e, float f) {
  AffineMatrix m;
  m.Set(a, b, c, d, e, f);
  return m;
}

void ExpectMatrix(const AffineMatrix &m, std::initializer_list<float> v) {
  int i = 0;
  for (float x : v) {
    EXPECT_NEAR(m.m[i], x, 1e-6) << "element " << i;
    ++i;
  }
}

TEST(AffineMatrix, SetMarksTheIdentity) {
  EXPECT_TRUE(M(1, 0, 0, 1, 0, 0).IsIdentity());
  EXPECT_TRUE(M(1.00000005f, 0, 0, 1, 0, 0).IsIdentity());
  EXPECT_FALSE(M(1, 0, 0, 1, 0, 1).IsIdentity());
  AffineMatrix id = M(1, 0, 0, 1, 0, 0);
  EXPECT_EQ(id.m[0], FLT_MAX);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(id.m[i], 0.0f);
}

TEST(AffineMatrix, InvertAndConcatenate) {
  AffineMatrix inv;
  M(2, 0, 0, 4, 10, 20).Invert(&inv);
  ExpectMatrix(inv, {0.5f, 0, 0, 0.25f, -5, -5});
  AffineMatrix::Identity().Invert(&inv);
  EXPECT_TRUE(inv.IsIdentity());

  AffineMatrix a = M(2, 0, 0, 2, 0, 0);
  a.Concatenate(M(1, 0, 0, 1, 5, 7));
  ExpectMatrix(a, {2, 0, 0, 2, 5, 7});
  AffineMatrix b = M(1, 0, 0, 1, 5, 7);
  b.Concatenate(M(2, 0, 0, 2, 0, 0));
  ExpectMatrix(b, {2, 0, 0, 2, 10, 14});
  // A product equal to the identity becomes the mark.
  AffineMatrix c = M(2, 0, 0, 4, 10, 20);
  c.Concatenate(inv = [] {
    AffineMatrix r;
    M(2, 0, 0, 4, 10, 20).Invert(&r);
    return r;
  }());
  EXPECT_TRUE(c.IsIdentity());
  AffineMatrix d = AffineMatrix::Identity();
  d.Concatenate(M(3, 0, 0, 3, 1, 1));
  ExpectMatrix(d, {3, 0, 0, 3, 1, 1});
}

TEST(AffineMatrix, DecomposeAndRightAngles) {
  struct Case {
    AffineMatrix m;
    float sx, sy, shear, angle;
    bool right, uniform;
  } cases[] = {
      {M(0, 1, -1, 0, 0, 0), 1, 1, 0, 90, true, true},
      {M(0, -1, 1, 0, 0, 0), 1, 1, 0, 270, true, true},
      {M(-1, 0, 0, -1, 0, 0), 1, 1, 0, 180, true, true},
      {M(0, 2, -2, 0, 0, 0), 2, 2, 0, 90, true, true},
      {M(0, 2, -3, 0, 0, 0), 2, 3, 0, 90, true, false},
      {M(3, 0, 0, 2, 0, 0), 3, 2, 0, 0, true, false},
      {AffineMatrix::Identity(), 1, 1, 0, 0, true, true},
  };
  for (const auto &c : cases) {
    float sx, sy, shear, fourth, angle;
    c.m.Decompose(&sx, &sy, &shear, &fourth, &angle);
    EXPECT_NEAR(sx, c.sx, 1e-5);
    EXPECT_NEAR(sy, c.sy, 1e-5);
    EXPECT_NEAR(shear, c.shear, 1e-5);
    EXPECT_EQ(fourth, 0.0f);
    EXPECT_EQ(angle, c.angle);
    EXPECT_EQ(c.m.IsRightAngle(), c.right);
    EXPECT_EQ(c.m.IsUniformRightAngle(), c.uniform);
  }
  // 30 degrees with a shear is no right angle.
  const float r = float(M_PI / 6);
  AffineMatrix rot = M(std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0);
  EXPECT_FALSE(rot.IsRightAngle());
  EXPECT_FALSE(M(1, 0, 0.5f, 1, 0, 0).IsRightAngle());
}

TEST(AffineMatrix, ScaleRange) {
  float lo, hi;
  M(3, 0, 0, -2, 0, 0).ScaleRange(&lo, &hi);
  EXPECT_EQ(lo, 2.0f);
  EXPECT_EQ(hi, 3.0f);
  M(0, 4, -1, 0, 0, 0).ScaleRange(&lo, &hi);
  EXPECT_EQ(lo, 1.0f);
  EXPECT_EQ(hi, 4.0f);
  M(2, 2, 1, 1, 0, 0).ScaleRange(&lo, &hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.0f);
  // A rotation scaled by 2 and 0.5 along its axes: the singular values.
  const double t = 0.3;
  const float a = float(2 * std::cos(t)), b = float(2 * std::sin(t));
  const float c = float(-0.5 * std::sin(t)), d = float(0.5 * std::cos(t));
  M(a, b, c, d, 0, 0).ScaleRange(&lo, &hi);
  EXPECT_NEAR(lo, 0.5, 1e-5);
  EXPECT_NEAR(hi, 2.0, 1e-5);
}

TEST(AffineMatrix, ParseStopsAtTheEndOfItsText) {
  AffineMatrix m;
  ASSERT_TRUE(m.Parse(L"2,0,0,2,5,7"));
  ExpectMatrix(m, {2, 0, 0, 2, 5, 7});
  ASSERT_TRUE(m.Parse(L"1, 0, 0, 1, 0, 0"));
  EXPECT_TRUE(m.IsIdentity());
  // Short text: reading ends at its terminator; the rest is 0.
  wchar_t shortText[16] = L"3,4";
  std::wmemset(shortText + 4, L'9', 11);  // characters behind the terminator
  ASSERT_TRUE(m.Parse(shortText));
  ExpectMatrix(m, {3, 4, 0, 0, 0, 0});
  ASSERT_TRUE(m.Parse(L"5,"));
  ExpectMatrix(m, {5, 0, 0, 0, 0, 0});
  ASSERT_TRUE(m.Parse(L"x,1,1,1,1,1"));  // no number at the first place
  // The reading goes on one character after where the (empty) number ended.
  ExpectMatrix(m, {0, 0, 1, 1, 1, 1});
  EXPECT_FALSE(m.Parse(L"1e999,0,0,1,0,0"));
  EXPECT_FALSE(m.Parse(nullptr));
}

TEST(AffineMatrixStack, AccumulatesMatrices) {
  AffineMatrixStack stack;
  EXPECT_EQ(stack.Size(), 1u);
  EXPECT_TRUE(stack.Top().matrix.IsIdentity());
  EXPECT_EQ(stack.Top().tag, 0u);
  const AffineMatrixEntry *e = stack.Push(M(2, 0, 0, 2, 0, 0), 7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tag, 7u);
  ExpectMatrix(e->matrix, {2, 0, 0, 2, 0, 0});
  e = stack.Push(M(1, 0, 0, 1, 5, 7), 8);
  ExpectMatrix(e->matrix, {2, 0, 0, 2, 10, 14});
  const float x = 1, y = 1;
  EXPECT_EQ(e->matrix.m[0] * x + e->matrix.m[2] * y + e->matrix.m[4], 12.0f);
  EXPECT_EQ(e->matrix.m[1] * x + e->matrix.m[3] * y + e->matrix.m[5], 16.0f);
  ASSERT_NE(stack.PushString(L"1,0,0,1,1,1", 9), nullptr);
  EXPECT_EQ(stack.PushString(L"1e999", 9), nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_NE(stack.Push(M(1, 0, 0, 1, 1, 0), i), nullptr);
  EXPECT_EQ(stack.Size(), 44u);
  EXPECT_GE(stack.Capacity(), 44u);
  EXPECT_EQ(stack.Top().tag, 39u);
}

TEST(BSplineWeights, KnownValuesAndPartitionOfUnity) {
  float wx[4], wy[4];
  BSplineWeights(wx, wy, 0.0f, 0.5f);
  EXPECT_FLOAT_EQ(wx[0], 1.0f / 6);
  EXPECT_FLOAT_EQ(wx[1], 4.0f / 6);
  EXPECT_FLOAT_EQ(wx[2], 1.0f / 6);
  EXPECT_FLOAT_EQ(wx[3], 0.0f);
  EXPECT_FLOAT_EQ(wy[0], wy[3]);
  EXPECT_FLOAT_EQ(wy[1], wy[2]);
  for (float t = 0; t < 1; t += 0.125f) {
    BSplineWeights(wx, wy, t, t);
    EXPECT_NEAR(wx[0] + wx[1] + wx[2] + wx[3], 1.0f, 1e-6);
  }
}

// --- drawing ---------------------------------------------------------------------

// The mapping, computed directly from its definition: the destination pixel
// centre through the inverse, about the two centres, in 16.16.
struct Mapping {
  int64_t sx, sy, ax, cx, bx, dx;  // start and steps
};

Mapping MapDirect(const AffineMatrix &m, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                  int32_t ox, int32_t oy) {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  if (!m.IsIdentity()) {
    const double det = double(m.m[0]) * m.m[3] - double(m.m[1]) * m.m[2];
    a = m.m[3] / det;
    c = -m.m[1] / det;
    b = -m.m[2] / det;
    d = m.m[0] / det;
    tx = (double(m.m[2]) * m.m[5] - double(m.m[3]) * m.m[4]) / det;
    ty = (double(m.m[1]) * m.m[4] - double(m.m[0]) * m.m[5]) / det;
  }
  // The pixel centre through the inverse's linear part, moved by the source
  // centre less the destination centre mapped through the whole inverse.
  const double sx = a * (ox + 0.5) + b * (oy + 0.5) + sw / 2.0 -
                    (a * dw / 2.0 + b * dh / 2.0 + tx) - 0.5;
  const double sy = c * (ox + 0.5) + d * (oy + 0.5) + sh / 2.0 -
                    (c * dw / 2.0 + d * dh / 2.0 + ty) - 0.5;
  auto fx = [](double v) { return int64_t(std::floor(v * 65536 + 0.5)); };
  return {fx(sx), fx(sy), fx(a), fx(c), fx(b), fx(d)};
}

struct Source {
  uint32_t w, h, ch;
  std::vector<double> v;  // samples
  double At(int64_t x, int64_t y, uint32_t c) const {
    x = x < 0 ? 0 : x >= w ? w - 1 : x;
    y = y < 0 ? 0 : y >= h ? h - 1 : y;
    return v[(size_t(y) * w + size_t(x)) * ch + c];
  }
};

enum class Method { kNearest, kBilinear, kBicubic };

// Reference sample at a 16.16 position.
double Sample(const Source &s, Method method, int64_t px, int64_t py, uint32_t c,
              int fracBits) {
  int64_t ix = px >> 16, iy = py >> 16;
  double fx = px < 0 ? 0 : double(px & 0xFFFF) / 65536, fy = py < 0 ? 0 : double(py & 0xFFFF) / 65536;
  if (ix < 0) ix = 0, fx = 0;
  if (iy < 0) iy = 0, fy = 0;
  if (ix > int64_t(s.w) - 1) ix = s.w - 1, fx = 0;
  if (iy > int64_t(s.h) - 1) iy = s.h - 1, fy = 0;
  if (fracBits) {
    fx = std::floor(fx * (1 << fracBits)) / (1 << fracBits);
    fy = std::floor(fy * (1 << fracBits)) / (1 << fracBits);
  }
  switch (method) {
    case Method::kNearest:
      return s.At(ix, iy, c);
    case Method::kBilinear:
      return (s.At(ix, iy, c) * (1 - fx) + s.At(ix + 1, iy, c) * fx) * (1 - fy) +
             (s.At(ix, iy + 1, c) * (1 - fx) + s.At(ix + 1, iy + 1, c) * fx) * fy;
    case Method::kBicubic: {
      auto w = [](double t, int i) {
        switch (i) {
          case 0: return (1 - t) * (1 - t) * (1 - t) / 6;
          case 1: return (3 * t * t * t - 6 * t * t + 4) / 6;
          case 2: return (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
          default: return t * t * t / 6;
        }
      };
      double sum = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) sum += w(fx, i) * w(fy, j) * s.At(ix + i - 1, iy + j - 1, c);
      return sum;
    }
  }
  return 0;
}

struct Transform {
  const char *name;
  AffineMatrix m;
  uint32_t dw, dh;
};

std::vector<Transform> Transforms() {
  const float r = float(M_PI / 6);
  return {
      {"identity", AffineMatrix::Identity(), 24, 18},
      {"enlarge 2", M(2, 0, 0, 2, 3, 4), 48, 36},
      {"reduce 0.5", M(0.5f, 0, 0, 0.5f, 0, 0), 12, 9},
      {"quarter turn", M(0, 1, -1, 0, 0, 0), 18, 24},
      {"30 degrees", M(std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0), 30, 30},
      {"shear", M(1, 0, 0.4f, 1, 0, 0), 30, 18},
      {"stretch", M(1.7f, 0, 0, 0.6f, -2, 1), 41, 11},
  };
}

template <typename T>
struct Kind {
  bool isInteger, isSigned, isFloat;
};

// Draws through a driver with the destination's full rows as spans and
// compares every pixel with the reference.
template <typename T>
void CheckDrawing(Method method, double tolerance, int fracBits, bool integer, bool isSigned,
                  bool isFloat) {
  const uint32_t sw = 24, sh = 18, ch = 3;
  std::mt19937 rng(17);
  Source ref{sw, sh, ch, {}};
  std::vector<T> src(size_t(sw) * sh * ch);
  for (size_t i = 0; i < src.size(); ++i) {
    double v;
    if constexpr (std::is_floating_point_v<T>)
      v = double(rng() % 10000) / 100.0;
    else if constexpr (std::is_signed_v<T>)
      v = double(int32_t(rng() % 60000) - 30000);
    else
      v = double(rng() % (uint32_t(std::numeric_limits<T>::max()) + 1));
    src[i] = T(v);
    ref.v.push_back(double(src[i]));
  }
  for (const auto &t : Transforms()) {
    const int32_t ox = 2, oy = 1;
    std::vector<T> dst(size_t(t.dw) * t.dh * ch, T(0));
    std::vector<uint16_t> pairs;
    std::vector<uint32_t> next;
    for (uint32_t y = 0; y < t.dh; ++y) {
      // Every other row draws only a middle part; row 3 is skipped.
      uint16_t x0 = y % 2 ? 3 : 0, x1 = uint16_t(y % 2 ? t.dw - 2 : t.dw);
      if (y == 3) x0 = uint16_t(t.dw), x1 = uint16_t(t.dw + 5);
      pairs.push_back(x0);
      pairs.push_back(x1);
      next.push_back(y + 1);
    }
    AffineSpans spans{pairs.data(), t.dh, next.data(), 0};
    AffineImage source{reinterpret_cast<const uint8_t *>(src.data()), sw * ch * sizeof(T), sw,
                       sh, 0, 0};
    AffineTarget target{reinterpret_cast<uint8_t *>(dst.data()), uint32_t(t.dw * ch * sizeof(T)),
                        ox, oy, t.dw, t.dh};
    const uint32_t bpp = uint32_t(8 * sizeof(T) * ch);
    if (method == Method::kNearest)
      AffineDrawNearest(source, nullptr, 0, target, spans, &t.m, bpp, ch, integer, isSigned,
                        isFloat);
    else if (method == Method::kBilinear)
      AffineDrawBilinear(source, nullptr, 0, target, spans, &t.m, bpp, ch, integer, isSigned,
                         isFloat);
    else
      AffineDrawBicubic(source, nullptr, 0, target, spans, &t.m, bpp, ch, integer, isSigned,
                        isFloat, false);
    const Mapping map = MapDirect(t.m, sw, sh, t.dw, t.dh, ox, oy);
    int bad = 0;
    for (uint32_t y = 0; y < t.dh; ++y)
      for (uint32_t x = 0; x < t.dw; ++x) {
        const bool inSpan = y != 3 && (y % 2 ? x >= 3 && x < t.dw - 2 : true);
        const int64_t px = map.sx + int64_t(y) * map.bx + int64_t(x) * map.ax;
        const int64_t py = map.sy + int64_t(y) * map.dx + int64_t(x) * map.cx;
        for (uint32_t c = 0; c < ch; ++c) {
          const double got = double(dst[(size_t(y) * t.dw + x) * ch + c]);
          const double want = inSpan ? Sample(ref, method, px, py, c, fracBits) : 0.0;
          if (std::fabs(got - want) > tolerance && bad++ < 5)
            ADD_FAILURE() << t.name << " at (" << x << "," << y << ") channel " << c << ": got "
                          << got << ", want " << want;
        }
      }
    EXPECT_EQ(bad, 0) << t.name;
  }
}

TEST(AffineDraw, NearestMatchesTheReference) {
  CheckDrawing<uint8_t>(Method::kNearest, 0, 0, true, false, false);
  CheckDrawing<uint16_t>(Method::kNearest, 0, 0, true, false, false);
  CheckDrawing<float>(Method::kNearest, 0, 0, false, false, true);
}

TEST(AffineDraw, BilinearMatchesTheReference) {
  CheckDrawing<uint8_t>(Method::kBilinear, 1.0, 15, true, false, false);
  CheckDrawing<uint16_t>(Method::kBilinear, 1.0, 12, true, false, false);
  CheckDrawing<int16_t>(Method::kBilinear, 1.0, 12, true, true, false);
  CheckDrawing<float>(Method::kBilinear, 1e-3, 0, false, false, true);
}

TEST(AffineDraw, BicubicMatchesTheReference) {
  CheckDrawing<uint8_t>(Method::kBicubic, 1.0, 0, true, false, false);
  // 16-bit sums in single precision can land just below a whole number
  // before truncation: one more unit of slack.
  CheckDrawing<uint16_t>(Method::kBicubic, 1.5, 0, true, false, false);
  CheckDrawing<int16_t>(Method::kBicubic, 1.5, 0, true, true, false);
  CheckDrawing<float>(Method::kBicubic, 1e-2, 0, false, false, true);
}

TEST(AffineDraw, IdentityCopiesAndPackedPixels) {
  // 1-bit, 2-bit and 4-bit images under the identity: an exact copy.
  for (uint32_t bpp : {1u, 2u, 4u, 8u, 24u}) {
    const uint32_t w = 37, h = 5, stride = (w * bpp + 7) / 8;
    std::vector<uint8_t> src(size_t(stride) * h), dst(src.size(), 0);
    std::mt19937 rng(bpp);
    for (auto &b : src) b = uint8_t(rng());
    std::vector<uint16_t> pairs;
    std::vector<uint32_t> next;
    for (uint32_t y = 0; y < h; ++y) {
      pairs.push_back(0);
      pairs.push_back(uint16_t(w));
      next.push_back(y + 1);
    }
    AffineSpans spans{pairs.data(), h, next.data(), 0};
    AffineMatrix id = AffineMatrix::Identity();
    AffineDrawNearest({src.data(), stride, w, h, 0, 0}, nullptr, 0, {dst.data(), stride, 0, 0, w, h},
                      spans, &id, bpp, 1, true, false, false);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        auto px = [&](const std::vector<uint8_t> &img) {
          const uint32_t bit = x * bpp;
          if (bpp >= 8) return uint32_t(img[y * stride + bit / 8]);
          return uint32_t(img[y * stride + bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        };
        ASSERT_EQ(px(dst), px(src)) << "bpp " << bpp << " at " << x << "," << y;
      }
    if (bpp == 8) {
      std::vector<uint8_t> bl(src.size(), 0);
      AffineDrawBilinear({src.data(), stride, w, h, 0, 0}, nullptr, 0,
                         {bl.data(), stride, 0, 0, w, h}, spans, &id, 8, 1, true, false, false);
      EXPECT_EQ(bl, src);
    }
  }
}

TEST(AffineDraw, MasksLeaveOutPixelsWithoutData) {
  const uint32_t w = 16, h = 12;
  std::vector<uint8_t> src(w * h), mask(w * h, 1);
  for (uint32_t i = 0; i < w * h; ++i) src[i] = uint8_t(i * 7);
  std::vector<uint16_t> pairs;
  std::vector<uint32_t> next;
  for (uint32_t y = 0; y < h * 2; ++y) {
    pairs.push_back(0);
    pairs.push_back(uint16_t(w * 2));
    next.push_back(y + 1);
  }
  AffineSpans spans{pairs.data(), h * 2, next.data(), 0};
  AffineMatrix enlarge = M(2, 0, 0, 2, 0, 0);
  auto draw = [&](bool bicubic, const uint8_t *m, bool weighted) {
    std::vector<uint8_t> dst(w * h * 4, 0xEE);
    AffineImage s{src.data(), w, w, h, 0, 0};
    AffineTarget t{dst.data(), w * 2, 0, 0, w * 2, h * 2};
    if (bicubic)
      AffineDrawBicubic(s, m, w, t, spans, &enlarge, 8, 1, true, false, false, weighted);
    else
      AffineDrawBilinear(s, m, w, t, spans, &enlarge, 8, 1, true, false, false);
    return dst;
  };
  // A mask with data everywhere gives the unmasked result.
  EXPECT_EQ(draw(false, mask.data(), false), draw(false, nullptr, false));
  EXPECT_EQ(draw(true, mask.data(), false), draw(true, nullptr, false));
  std::vector<uint8_t> full(w * h, 255);
  EXPECT_EQ(draw(true, full.data(), true), draw(true, nullptr, false));
  // A region without data: destination pixels whose neighbours all lack
  // data stay unwritten; their neighbours copy or interpolate present ones.
  std::fill(mask.begin(), mask.end(), 0);
  mask[5 * w + 5] = 1;
  std::vector<uint8_t> one = draw(false, mask.data(), false);
  EXPECT_EQ(one[0], 0xEE);
  EXPECT_EQ(one[10 * (w * 2) + 10], src[5 * w + 5]) << "one neighbour: copied";
  std::vector<uint8_t> cubic = draw(true, mask.data(), false);
  EXPECT_EQ(cubic[0], 0xEE);
  EXPECT_EQ(cubic[10 * (w * 2) + 10], src[5 * w + 5]) << "only one weight left";
}

TEST(AffineDraw, UnsupportedCombinationsDrawNothing) {
  std::vector<uint8_t> src(64, 9), dst(64, 0);
  uint16_t pairs[] = {0, 8};
  uint32_t next[] = {0, 0, 0, 0, 0, 0, 0, 0};
  AffineSpans spans{pairs, 1, next, 0};
  AffineMatrix singular = M(1, 1, 1, 1, 0, 0);
  AffineDrawBilinear({src.data(), 8, 8, 8, 0, 0}, nullptr, 0, {dst.data(), 8, 0, 0, 8, 8}, spans,
                     nullptr, 24, 1, true, false, false);  // 24-bit samples
  AffineDrawBilinear({src.data(), 8, 8, 8, 0, 0}, nullptr, 0, {dst.data(), 8, 0, 0, 8, 8}, spans,
                     &singular, 8, 1, true, false, false);
  AffineDrawBicubic({src.data(), 8, 8, 8, 0, 0}, src.data(), 8, {dst.data(), 8, 0, 0, 8, 8},
                    spans, nullptr, 16, 1, true, false, false, false);
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0));
}

}  // namespace
