// Integer trigonometry against the C library's double functions over the
// whole input range, and the small integer helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "cmn/cmn_fixed_math.h"

namespace {

const double kPi = 3.14159265358979323846;

double Tenths(double radians) { return radians * 1800.0 / kPi; }

// Linear interpolation between whole-degree entries is off by at most
// (pi/180)^2 / 8 x 10,000 < 0.4; the table's rounding adds 0.5 and the
// truncating interpolation step 1.
TEST(CmnFixedMath, SineAndCosineOverAFullTurn) {
  for (int a = 0; a <= 3600; ++a) {
    double s = std::sin(a * kPi / 1800.0) * 10000.0;
    double c = std::cos(a * kPi / 1800.0) * 10000.0;
    EXPECT_LE(std::fabs(CmnSin(int16_t(a)) - s), 2.0) << a;
    EXPECT_LE(std::fabs(CmnCos(int16_t(a)) - c), 2.0) << a;
  }
  const struct {
    int16_t angle;
    int16_t sine;
    int16_t cosine;
  } fixed[] = {{0, 0, 10000},    {900, 10000, 0},     {2700, -10000, 0}, {15, 262, 9996},
               {3600, 0, 10000}, {3000, -8660, 5000}, {300, 5000, 8660}};
  for (const auto &f : fixed) {
    EXPECT_EQ(f.sine, CmnSin(f.angle)) << f.angle;
    EXPECT_EQ(f.cosine, CmnCos(f.angle)) << f.angle;
  }
}

TEST(CmnFixedMath, AnglesOutsideOneTurnFoldIn) {
  for (int a : {-3600, -900, -1, 3601, 7200, 32767, -32768}) {
    int folded = ((a % 3600) + 3600) % 3600;
    EXPECT_EQ(CmnSin(int16_t(folded)), CmnSin(int16_t(a))) << a;
    EXPECT_EQ(CmnCos(int16_t(folded)), CmnCos(int16_t(a))) << a;
  }
}

// The angle of every vector of a grid over the whole 16-bit range, the
// extremes included, against atan2: the tangent table's interpolation and
// rounding to tenths keep it within one tenth of a degree.
TEST(CmnFixedMath, Atan2OverTheWholeRange) {
  const int values[] = {-32768, -32767, -30000, -20001, -12345, -1000, -257, -100, -17, -3, -2,
                        -1,     0,      1,      2,      3,      7,     99,   256,  1001, 9999,
                        20000,  32766,  32767};
  for (int step = 1; step <= 2; ++step) {
    for (int x : values) {
      for (int y : values) {
        int16_t got = CmnAtan2(int16_t(x), int16_t(y));
        if (x == 0 && y == 0) {
          EXPECT_EQ(0, got);
          continue;
        }
        double want = Tenths(std::atan2(double(y), double(x)));
        if (want < 0) want += 3600.0;
        double diff = std::fabs(got - want);
        if (diff > 1800) diff = 3600 - diff;  // 3600 and 0 are one direction
        EXPECT_LE(diff, 1.0) << x << "," << y << " got " << got;
        EXPECT_GE(got, 0);
        EXPECT_LE(got, 3600);
      }
    }
  }
  // A dense sweep of directions at a large radius.
  for (int a = 0; a < 3600; ++a) {
    double r = 32000.0;
    int x = int(std::lround(r * std::cos(a * kPi / 1800.0)));
    int y = int(std::lround(r * std::sin(a * kPi / 1800.0)));
    double want = Tenths(std::atan2(double(y), double(x)));
    if (want < 0) want += 3600.0;
    double diff = std::fabs(CmnAtan2(int16_t(x), int16_t(y)) - want);
    if (diff > 1800) diff = 3600 - diff;
    EXPECT_LE(diff, 1.0) << a;
  }
  const struct {
    int16_t x, y, angle;
  } fixed[] = {{10, 10, 450}, {0, 5, 900},   {-5, 0, 1800},
               {0, -5, 2700}, {0, 0, 0},     {-32768, 0, 1800},
               {0, -32768, 2700}, {-32768, -32768, 2250}};
  for (const auto &f : fixed) EXPECT_EQ(f.angle, CmnAtan2(f.x, f.y)) << f.x << "," << f.y;
  // Just below the positive x axis: 3600, not 0.
  EXPECT_EQ(3600, CmnAtan2(30000, -1));
}

TEST(CmnFixedMath, PolarAndRotation) {
  // Within 1.5 of the true value besides the sine's own error (rounding
  // alone keeps it within 0.5).
  for (int a = 0; a < 3600; a += 7) {
    for (int r : {0, 1, 100, 32767}) {
      CmnPoint p = CmnPolarToXY(int16_t(r), int16_t(a));
      EXPECT_LE(std::abs(p.x - r * std::cos(a * kPi / 1800.0)), 1.5 + r * 2e-4) << a << " " << r;
      EXPECT_LE(std::abs(p.y - r * std::sin(a * kPi / 1800.0)), 1.5 + r * 2e-4) << a << " " << r;
    }
  }
  // Coordinates whose products with 10,000 pass 32 bits.
  const CmnPoint big[] = {{1000000, 0}, {0, -2000000}, {2147483647, 0}, {123456, 654321}};
  for (const CmnPoint &in : big) {
    for (int a : {0, 900, 1800, 2700}) {
      CmnPoint out{};
      CmnRotatePoint(&in, &out, int16_t(a));
      double c = CmnCos(int16_t(a)), s = CmnSin(int16_t(a));
      EXPECT_EQ(int64_t((in.x * c - in.y * s) / 10000), out.x) << a;
      EXPECT_EQ(int64_t((in.y * c + in.x * s) / 10000), out.y) << a;
    }
  }
  CmnPoint in{100, 0}, out{};
  CmnRotatePoint(&in, &out, 450);
  EXPECT_EQ(70, out.x);
  EXPECT_EQ(70, out.y);
}

// The scaled products round to the nearest whole unit, halves away from 0,
// on both sides of the axes: a point and its mirror image through the
// origin are the same distance out.
TEST(CmnFixedMath, PolarRoundsNegativesLikePositives) {
  struct Case {
    int16_t r, a;
    int32_t x, y;
  };
  const Case cases[] = {
      {100, 900, 0, 100},    {100, 1800, -100, 0}, {100, 2700, 0, -100},
      {3, 1800, -3, 0},      {-100, 0, -100, 0},   {1, 1500, -1, 1},
      {-32768, 0, -32768, 0}, {32767, 1800, -32767, 0},
  };
  for (const Case &c : cases) {
    CmnPoint p = CmnPolarToXY(c.r, c.a);
    EXPECT_EQ(c.x, p.x) << c.r << " " << c.a;
    EXPECT_EQ(c.y, p.y) << c.r << " " << c.a;
  }
  for (int a = 0; a < 1800; a += 3) {
    for (int r : {1, 7, 100, 12345, 32767}) {
      CmnPoint p = CmnPolarToXY(int16_t(r), int16_t(a));
      CmnPoint q = CmnPolarToXY(int16_t(r), int16_t(a + 1800));
      EXPECT_EQ(std::lround(double(CmnCos(int16_t(a))) * r / 10000.0), p.x) << a << " " << r;
      EXPECT_EQ(std::lround(double(CmnSin(int16_t(a))) * r / 10000.0), p.y) << a << " " << r;
      EXPECT_EQ(-p.x, q.x) << a << " " << r;
      EXPECT_EQ(-p.y, q.y) << a << " " << r;
    }
  }
}

TEST(CmnFixedMath, IntegerHelpers) {
  EXPECT_EQ(0x78563412u, CmnSwap32(0x12345678u));
  EXPECT_EQ(0x3412, CmnSwap16(0x1234));
  const struct {
    uint32_t value;
    int16_t rounded;
  } rounding[] = {{(3u << 16) | 4, 3},    {(3u << 16) | 5, 4},   {(3u << 16) | 49, 3},
                  {(3u << 16) | 51, 4},   {(3u << 16) | 0, 3},   {(0xFFFFu << 16) | 2, -1},
                  {(7u << 16) | 65535, 8}};
  for (const auto &r : rounding) EXPECT_EQ(r.rounded, CmnRoundDecimal(r.value)) << r.value;
  EXPECT_EQ(5, CmnAbs16(-5));
  EXPECT_EQ(5, CmnAbs16(5));
  EXPECT_EQ(32767, CmnAbs16(-32768));
}

}  // namespace
