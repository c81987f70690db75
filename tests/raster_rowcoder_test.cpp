// Seed-row command coder: golden streams, round trips through the
// independent decoder of tests/support, the worst-case bound and the
// module's own decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "raster/row_coder.h"
#include "support/rowcoder_plain.h"
#include "support/seedrow_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Codes `rows` rows of n bytes (one after another) with RowCoderEncode.
int32_t Encode(const Bytes &pixels, uint32_t n, Bytes &out,
               uint32_t pixelSize = 1, uint32_t capacity = 0) {
  const uint32_t rows = n ? static_cast<uint32_t>(pixels.size() / n) : 0;
  std::vector<const uint8_t *> ptrs;
  for (uint32_t i = 0; i < rows; ++i) ptrs.push_back(pixels.data() + i * n);
  out.assign(capacity ? capacity : static_cast<size_t>(RowCoderBound(n, rows)) + 16, 0xEE);
  uint32_t len = static_cast<uint32_t>(out.size());
  const int32_t rc =
      RowCoderEncode(out.data(), &len, ptrs.data(), 0, n, rows, pixelSize);
  if (rc == 0) out.resize(len);
  return rc;
}

Bytes CompressImage(const Bytes &pixels, uint32_t width, uint32_t height,
                    int bpp, int32_t *rcOut = nullptr) {
  CoderImage img{width, height, pixels.data()};
  const uint32_t n = width * bpp / 8;
  Bytes out(static_cast<size_t>(RowCoderBound(n, height)));
  CoderBuffer buf{static_cast<uint32_t>(out.size()), 0xDEAD, out.data()};
  const int32_t rc = RowCoderCompress(&img, &buf, bpp);
  if (rcOut) *rcOut = rc;
  if (rc == 0) out.resize(buf.used);
  return out;
}

void ExpectRoundTrip(const Bytes &pixels, uint32_t n, const Bytes &stream,
                     uint32_t pixelSize = 1) {
  const size_t rows = pixels.size() / n;
  auto res = rixtest::DecodeSeedRow(stream.data(), stream.size(), n, rows, 0,
                                    pixelSize);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(pixels, res.rows);
  // The module's own decoder agrees.
  Bytes back(pixels.size() + 8, 0x5A);
  uint8_t *p = back.data();
  uint32_t len = static_cast<uint32_t>(back.size());
  ASSERT_EQ(0, RowCoderDecode(&p, &len, stream.data(), 0,
                              static_cast<uint32_t>(stream.size()), n,
                              pixelSize));
  ASSERT_EQ(pixels.size(), len);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), back.begin()));
}

struct Golden {
  const char *name;
  uint32_t n;
  Bytes pixels;  // rows of n bytes
  Bytes stream;
};

TEST(RowCoder, GoldenStreams) {
  Bytes seq10;
  for (int i = 1; i <= 10; ++i) seq10.push_back(static_cast<uint8_t>(i));
  const Golden cases[] = {
      {"four zero bytes", 4, {0, 0, 0, 0}, {0x98, 0x01}},
      {"two zero bytes", 2, {0, 0}, {0x90}},
      {"one byte", 1, {0x05}, {0x00, 0x05}},
      {"run then seed row", 6, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
       {0x84, 0x09, 0x98, 0x03}},
      {"long literal", 10, seq10,
       {0x07, 0x01, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x09, 0x0A}},
      {"seed extension and new byte", 6, {0, 0, 0, 5, 0, 0},
       {0x18, 0x00, 0x05, 0x90}},
      {"literal then run", 8, {3, 1, 2, 3, 4, 4, 4, 4},
       {0x03, 0x03, 0x01, 0x02, 0x03, 0x82, 0x04}},
      {"300 zero bytes", 300, Bytes(300, 0), {0x98, 0xFF, 0x2A}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t rows = static_cast<uint32_t>(c.pixels.size() / c.n);
    int32_t rc;
    const Bytes got = CompressImage(c.pixels, c.n, rows, 8, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(c.stream, got);
    ExpectRoundTrip(c.pixels, c.n, c.stream);
  }
}

// Rows built to hit each command form at its length boundaries.
TEST(RowCoder, LengthBoundariesRoundTrip) {
  const uint32_t lengths[] = {1,   2,   3,   4,   6,   7,   8,   9,  10,
                              16,  254, 255, 256, 257, 261, 262, 263, 264,
                              265, 509, 510, 511, 518, 519, 520, 1000};
  for (uint32_t L : lengths) {
    SCOPED_TRACE(L);
    // Literal of L bytes: no two neighbours equal, never the seed's 0.
    {
      Bytes row(L);
      for (uint32_t i = 0; i < L; ++i) row[i] = static_cast<uint8_t>(1 + i % 200);
      Bytes s;
      ASSERT_EQ(0, Encode(row, L, s));
      const size_t expect = 2 + (L - 1) + (L >= 8 ? 1 + (L - 8) / 255 : 0);
      EXPECT_EQ(expect, s.size());
      ExpectRoundTrip(row, L, s);
    }
    // Run of L bytes (L >= 2) behind a literal byte, then seed bytes.
    if (L >= 2) {
      Bytes row(L + 3, 0);
      row[0] = 7;
      for (uint32_t i = 1; i <= L; ++i) row[i] = 9;
      Bytes s;
      ASSERT_EQ(0, Encode(row, L + 3, s));
      ExpectRoundTrip(row, L + 3, s);
      // literal 1 (2 bytes) + run head (2 bytes) + extension + end of row.
      const size_t runExt = L >= 9 ? 1 + (L - 9) / 255 : 0;
      EXPECT_EQ(2 + 2 + runExt + 1, s.size());
    }
    // Seed copy of L bytes, then a new byte, then the row's end.
    {
      Bytes row(L + 1, 0);
      row[L] = 0x42;
      Bytes s;
      ASSERT_EQ(0, Encode(row, L + 1, s));
      const size_t seedExt = L >= 3 ? 1 + (L - 3) / 255 : 0;
      EXPECT_EQ(1 + seedExt + 1, s.size());
      ExpectRoundTrip(row, L + 1, s);
      // And a second row equal to the first: one end-of-row command.
      Bytes two = row;
      two.insert(two.end(), row.begin(), row.end());
      ASSERT_EQ(0, Encode(two, L + 1, s));
      ExpectRoundTrip(two, L + 1, s);
    }
  }
}

// Random bands at several match rates, both bit depths, widths that are not a
// multiple of 4 (and so rows whose length is not a multiple of 4).
TEST(RowCoder, RandomRowsRoundTrip) {
  std::mt19937 rng(1234);
  const uint32_t widths[] = {1, 3, 4, 5, 7, 13, 64, 101, 255, 1023, 1277};
  const double rates[] = {0.0, 0.5, 0.9, 0.99, 1.0};
  for (int bpp : {2, 8}) {
    for (uint32_t w : widths) {
      const uint32_t n = w * bpp / 8;
      if (n == 0) continue;
      for (double rate : rates) {
        SCOPED_TRACE(testing::Message() << "bpp " << bpp << " width " << w
                                        << " rate " << rate);
        const uint32_t rows = 17;
        Bytes px(static_cast<size_t>(n) * rows);
        std::uniform_real_distribution<double> u(0, 1);
        std::uniform_int_distribution<int> small(0, 3), any(0, 255);
        for (uint32_t r = 0; r < rows; ++r) {
          for (uint32_t i = 0; i < n; ++i) {
            uint8_t &b = px[r * n + i];
            if (r > 0 && u(rng) < rate) {
              b = px[(r - 1) * n + i];
            } else if (u(rng) < 0.3 && i > 0) {
              b = px[r * n + i - 1];  // some horizontal runs
            } else {
              b = static_cast<uint8_t>(bpp == 2 ? small(rng) * 0x55 : any(rng));
            }
          }
        }
        int32_t rc;
        const Bytes s = CompressImage(px, w, rows, bpp, &rc);
        ASSERT_EQ(0, rc);
        EXPECT_LE(s.size(), RowCoderBound(n, rows));
        ExpectRoundTrip(px, n, s);
      }
    }
  }
}

// Every pair of rows over a small alphabet for short rows: the coded size
// never passes the admitted bound, and the stream decodes back.
TEST(RowCoder, SeedRunMatchesThePlainScan) {
  // Rows equal to the seed up to a random point (and sometimes to the end),
  // every start, lengths around the vector and word sizes.
  std::mt19937 rng(21);
  for (uint32_t n : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u, 1275u}) {
    for (int round = 0; round < 40; ++round) {
      Bytes seed(n + 1), row(n + 1);
      for (uint32_t i = 0; i <= n; ++i) seed[i] = row[i] = static_cast<uint8_t>(rng() % 3);
      for (int k = static_cast<int>(rng() % 4); k > 0 && n > 0; --k) row[rng() % n] ^= 1;
      for (uint32_t x = 0; x <= n + 1; ++x) {
        ASSERT_EQ(RowCoderSeedRun(row.data(), seed.data(), x, n),
                  rowcodertest::PlainSeedRun(row.data(), seed.data(), x, n))
            << "n " << n << " x " << x << " round " << round;
      }
    }
  }
}

TEST(RowCoder, WorstCaseWithinBound) {
  for (uint32_t n = 1; n <= 5; ++n) {
    uint32_t combos = 1;
    for (uint32_t i = 0; i < 2 * n; ++i) combos *= 3;
    size_t worst = 0;
    for (uint32_t c = 0; c < combos; ++c) {
      Bytes px(2 * n);
      uint32_t v = c;
      for (auto &b : px) {
        b = static_cast<uint8_t>(v % 3 * 7);
        v /= 3;
      }
      Bytes s;
      ASSERT_EQ(0, Encode(px, n, s));
      worst = std::max(worst, s.size());
      ASSERT_LE(s.size(), RowCoderBound(n, 2)) << "n " << n << " combo " << c;
      auto res = rixtest::DecodeSeedRow(s, n, 2);
      ASSERT_TRUE(res.ok) << res.error;
      ASSERT_EQ(px, res.rows);
    }
    EXPECT_LE(worst, 2 * (n + n / 3 + 1));
  }
  EXPECT_EQ(2u, RowCoderBound(1, 1));  // a one-byte row needs two bytes
  EXPECT_EQ(393216u, RowCoderBound(4096, 64));
}

// One-byte rows that each need a literal with a new byte: the whole band is
// admitted and coded (1.5 x the input would not hold it).
TEST(RowCoder, OneByteRowsAreAdmittedAtTheirWorstCase) {
  Bytes px = {1, 2, 3, 4, 5, 6, 7, 8};
  CoderImage img{1, 8, px.data()};
  Bytes out(16, 0xEE);
  CoderBuffer buf{12, 0, out.data()};  // 1.5 x 8
  EXPECT_EQ(-2, RowCoderCompress(&img, &buf, 8));
  buf.capacity = 16;
  ASSERT_EQ(0, RowCoderCompress(&img, &buf, 8));
  EXPECT_EQ(16u, buf.used);
  out.resize(buf.used);
  ExpectRoundTrip(px, 1, out);
}

// Three-byte rows (12 tag pixels, or 3 grey pixels) code to at most four
// bytes a row, so a buffer of 1.5 x the input is admitted and enough.
TEST(RowCoder, ThreeByteRowsFitInOneAndAHalfTimesTheInput) {
  EXPECT_EQ(9u, RowCoderBound(3, 2));
  Bytes out(9 + 4, 0xEE);
  size_t worst = 0;
  uint32_t combos = 1;
  for (int i = 0; i < 6; ++i) combos *= 6;
  for (uint32_t c = 0; c < combos; ++c) {
    Bytes px(6);
    uint32_t v = c;
    for (auto &b : px) {
      b = static_cast<uint8_t>(v % 6 * 9);
      v /= 6;
    }
    CoderImage img{3, 2, px.data()};
    CoderBuffer buf{9, 0, out.data()};
    ASSERT_EQ(0, RowCoderCompress(&img, &buf, 8)) << "combo " << c;
    ASSERT_EQ(0xEE, out[9]);
    worst = std::max<size_t>(worst, buf.used);
    ExpectRoundTrip(px, 3, Bytes(out.begin(), out.begin() + buf.used));
  }
  EXPECT_EQ(8u, worst);
  // 12 tag pixels at 2 bits per pixel are the same three bytes a row.
  Bytes tag = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  CoderImage img{12, 2, tag.data()};
  CoderBuffer buf{9, 0, out.data()};
  EXPECT_EQ(0, RowCoderCompress(&img, &buf, 2));
  buf.capacity = 8;
  EXPECT_EQ(-2, RowCoderCompress(&img, &buf, 2));
}

// Fewer than four pixels at 2 bits per pixel are rows of no bytes: nothing
// to code, whatever the capacity.
TEST(RowCoder, RowsOfNoBytesCodeToNothing) {
  EXPECT_EQ(0u, RowCoderBound(0, 64));
  Bytes px = {0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t out[1] = {0xEE};
  for (uint32_t width : {1u, 2u, 3u}) {
    CoderImage img{width, 4, px.data()};
    CoderBuffer buf{0, 77, out};
    EXPECT_EQ(0, RowCoderCompress(&img, &buf, 2)) << width;
    EXPECT_EQ(0u, buf.used) << width;
  }
  EXPECT_EQ(0xEE, out[0]);
}

TEST(RowCoder, ArgumentChecks) {
  Bytes px(64, 0);
  Bytes out(256);
  CoderImage img{16, 4, px.data()};
  CoderBuffer buf{256, 77, out.data()};
  struct {
    const char *name;
    CoderImage *img;
    CoderBuffer *buf;
    int bpp;
  } cases[] = {{"no image", nullptr, &buf, 8},
               {"no buffer", &img, nullptr, 8},
               {"bpp 1", &img, &buf, 1},
               {"bpp 24", &img, &buf, 24}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-2, RowCoderCompress(c.img, c.buf, c.bpp));
  }
  CoderImage noData{16, 4, nullptr};
  EXPECT_EQ(-2, RowCoderCompress(&noData, &buf, 8));
  CoderImage noWidth{0, 4, px.data()};
  EXPECT_EQ(-2, RowCoderCompress(&noWidth, &buf, 8));
  CoderImage noHeight{16, 0, px.data()};
  EXPECT_EQ(-2, RowCoderCompress(&noHeight, &buf, 8));
  CoderBuffer noOut{256, 0, nullptr};
  EXPECT_EQ(-2, RowCoderCompress(&img, &noOut, 8));
  CoderBuffer small{95, 0, out.data()};  // below 1.5 x 64
  EXPECT_EQ(-2, RowCoderCompress(&img, &small, 8));
  CoderBuffer enough{96, 0, out.data()};
  EXPECT_EQ(0, RowCoderCompress(&img, &enough, 8));
  // 2 bits per pixel: 16 pixels are 4 bytes a row.
  CoderBuffer tag{24, 0, out.data()};
  EXPECT_EQ(0, RowCoderCompress(&img, &tag, 2));
  EXPECT_EQ(Bytes({0x98, 0x01, 0x98, 0x01, 0x98, 0x01, 0x98, 0x01}),
            Bytes(out.begin(), out.begin() + tag.used));
}

// A capacity that cannot hold the stream: -4, nothing written past the end.
TEST(RowCoder, EncoderNeverPassesCapacity) {
  std::mt19937 rng(7);
  Bytes px(200);
  for (auto &b : px) b = static_cast<uint8_t>(rng());
  for (uint32_t cap = 0; cap < 220; cap += 3) {
    Bytes s;
    std::vector<const uint8_t *> ptrs = {px.data(), px.data() + 100};
    Bytes out(cap + 8, 0xEE);
    uint32_t len = cap;
    const int32_t rc = RowCoderEncode(out.data(), &len, ptrs.data(), 0, 100, 2);
    if (rc == 0) {
      EXPECT_LE(len, cap);
    } else {
      EXPECT_EQ(-4, rc);
      EXPECT_EQ(0u, len);
    }
    for (uint32_t i = cap; i < cap + 8; ++i) ASSERT_EQ(0xEE, out[i]) << cap;
  }
  uint32_t len = 10;
  const uint8_t *row = px.data();
  Bytes out(10);
  EXPECT_EQ(-2, RowCoderEncode(out.data(), &len, &row, 0, 4, 1, 33));
  len = 10;
  EXPECT_EQ(0, RowCoderEncode(out.data(), &len, &row, 0, 0, 1, 1));
  EXPECT_EQ(0u, len);
}

// Runs that repeat a pixel of p bytes.
TEST(RowCoder, PixelSizeRuns) {
  for (uint32_t p : {2u, 3u, 4u, 32u}) {
    SCOPED_TRACE(p);
    Bytes row;
    for (int rep = 0; rep < 10; ++rep)
      for (uint32_t i = 0; i < p; ++i) row.push_back(static_cast<uint8_t>(10 + i));
    row.push_back(1);
    const uint32_t n = static_cast<uint32_t>(row.size());
    Bytes s;
    ASSERT_EQ(0, Encode(row, n, s, p));
    EXPECT_LT(s.size(), row.size());
    ExpectRoundTrip(row, n, s, p);
  }
}

// Rows lying further apart than their packed length: the bytes between them
// are never coded.
TEST(RowCoder, StridedRowsCodeOnlyThePixels) {
  const uint32_t width = 10, height = 5, stride = 16;
  Bytes plane(stride * height, 0xAB);  // padding full of garbage
  Bytes packed;
  for (uint32_t r = 0; r < height; ++r)
    for (uint32_t x = 0; x < width; ++x) {
      plane[r * stride + x] = static_cast<uint8_t>(r * 3 + (x / 3));
      packed.push_back(plane[r * stride + x]);
    }
  CoderImage img{width, height, plane.data()};
  Bytes out(static_cast<size_t>(RowCoderBound(width, height)));
  CoderBuffer buf{static_cast<uint32_t>(out.size()), 0, out.data()};
  ASSERT_EQ(0, RowCoderCompressRows(&img, stride, &buf, 8));
  out.resize(buf.used);
  ExpectRoundTrip(packed, width, out);
  EXPECT_EQ(-2, RowCoderCompressRows(&img, width - 1, &buf, 8));
}

TEST(RowCoder, DecoderCapacityAndMalformedStreams) {
  // Three rows of 0x98 0x01 (four zero bytes each); room for two rows.
  const Bytes s = {0x98, 0x01, 0x82, 0x09, 0x98, 0x01};
  Bytes out(11, 0x33);
  uint8_t *p = out.data();
  uint32_t len = 11;
  EXPECT_EQ(-1, RowCoderDecode(&p, &len, s.data(), 0, 6, 4, 1));
  EXPECT_EQ(8u, len);
  EXPECT_EQ(Bytes({0, 0, 0, 0, 9, 9, 9, 9}), Bytes(out.begin(), out.begin() + 8));
  EXPECT_EQ(0x33, out[8]);

  struct {
    const char *name;
    Bytes stream;
    uint32_t n;
  } bad[] = {
      {"run past the row end", {0x87, 0x05, 0x00}, 4},
      {"literal past the row end", {0x05, 1, 2, 3, 4, 5, 6}, 4},
      {"west at the row start", {0x20, 0x98, 0x00}, 4},
      {"north-east at the last byte", {0x58, 0x00}, 4},
      {"seed copy past the row end", {0x98, 0x05}, 4},
      {"literal after a full seed copy", {0x10, 0x07}, 2},
  };
  for (auto &c : bad) {
    SCOPED_TRACE(c.name);
    Bytes o(64);
    uint8_t *q = o.data();
    uint32_t l = 64;
    EXPECT_EQ(-2, RowCoderDecode(&q, &l, c.stream.data(), 0,
                                 static_cast<uint32_t>(c.stream.size()), c.n, 1));
    EXPECT_FALSE(rixtest::DecodeSeedRow(c.stream, c.n).ok);
  }
  // A stream that ends between the commands of a row yields only the
  // complete rows; one that ends inside a command is malformed.
  const Bytes cut = {0x98, 0x01, 0x00, 0x05};
  Bytes o(64);
  uint8_t *q = o.data();
  uint32_t l = 64;
  EXPECT_EQ(0, RowCoderDecode(&q, &l, cut.data(), 0, 4, 4, 1));
  EXPECT_EQ(4u, l);
  const Bytes cutInside = {0x98, 0x01, 0x03, 1, 2};
  l = 64;
  EXPECT_EQ(-2, RowCoderDecode(&q, &l, cutInside.data(), 0, 5, 4, 1));
  l = 64;
  EXPECT_EQ(-2, RowCoderDecode(&q, &l, cut.data(), 0, 4, 4, 33));
}


// Arbitrary bytes: the module's decoder stays inside its buffers and, where
// it accepts a stream, agrees with the independent decoder row for row.
TEST(RowCoder, DecoderOnArbitraryStreams) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 5000; ++iter) {
    const uint32_t n = 1 + rng() % 9;
    Bytes stream(1 + rng() % 48);
    for (auto &b : stream) b = static_cast<uint8_t>(rng());
    const uint32_t capacity = n * (rng() % 6);
    std::vector<uint8_t> out(capacity + 1);
    uint8_t *p = out.data();
    uint32_t len = capacity;
    const int32_t rc = RowCoderDecode(&p, &len, stream.data(),
                                      0, static_cast<uint32_t>(stream.size()), n, 1);
    ASSERT_TRUE(rc == 0 || rc == -1 || rc == -2);
    ASSERT_LE(len, capacity);
    ASSERT_EQ(0u, len % n);
    const auto ref = rixtest::DecodeSeedRow(stream, n);
    ASSERT_LE(len, ref.rows.size());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + len, ref.rows.begin())) << iter;
    if (rc == 0) {
      EXPECT_EQ(len, ref.rows.size()) << iter;
    }
  }
}

} // namespace
