// The RGB-to-grey fast path.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/rix_api.h"
#include "raster/grey_fast.h"

namespace {

// An image over its own pixel storage, sized exactly (so that AddressSanitizer
// sees any write past it).
struct Image {
  RixImage rec{};
  std::vector<uint8_t> bytes;

  Image(uint32_t id, int32_t width, int32_t rows, int32_t stride, uint16_t flags = 0,
        uint8_t fill = 0xCC) {
    rec.format = id;
    rec.width = width;
    rec.rows = rows;
    rec.planeCount = 1;
    rec.data.flags = flags;
    rec.data.width = width;
    rec.data.rows = rows;
    rec.data.stride = stride;
    bytes.assign(static_cast<size_t>(stride) * rows, fill);
    rec.data.pixels = bytes.data();
  }
  uint8_t *Row(int r) { return bytes.data() + static_cast<size_t>(r) * rec.data.stride; }
  void Set8(int r, int x, uint8_t a, uint8_t b, uint8_t c) {
    uint8_t *p = Row(r) + 3 * x;
    p[0] = a;
    p[1] = b;
    p[2] = c;
  }
  void Set16(int r, int x, uint16_t a, uint16_t b, uint16_t c) {
    uint16_t v[3] = {a, b, c};
    std::memcpy(Row(r) + 6 * x, v, sizeof(v));
  }
};

// The weights as the colour calls document them, by channel meaning.
uint8_t Grey(uint32_t r, uint32_t g, uint32_t b, int shift) {
  return static_cast<uint8_t>((74 * r + 155 * g + 27 * b) >> shift);
}

TEST(GreyFastPath, KnownColours) {
  struct Case {
    uint8_t c0, c1, c2;
    uint16_t flags;
    uint8_t grey;
  } cases[] = {
      {255, 255, 255, 0, 255},  {0, 0, 0, 0, 0},       {255, 0, 0, 0, 73},
      {0, 255, 0, 0, 154},      {0, 0, 255, 0, 26},    {255, 0, 0, RIX_GREY_SOURCE_BGR, 26},
      {0, 0, 255, RIX_GREY_SOURCE_BGR, 73}, {128, 128, 128, 0, 128}, {1, 1, 1, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.c0) << "," << int(c.c1) << "," << int(c.c2)
                                    << " flags " << c.flags);
    for (uint32_t did : {RIX_COLOR_ID_GREY, RIX_COLOR_ID_GREY_INK}) {
      Image src(RIX_COLOR_ID_RGB, 1, 1, 3, c.flags);
      src.Set8(0, 0, c.c0, c.c1, c.c2);
      Image dst(did, 1, 1, 1);
      RixConvertRgbToGray(&src.rec, &dst.rec);
      EXPECT_EQ(dst.bytes[0], did == RIX_COLOR_ID_GREY ? c.grey : 255 - c.grey);
    }
  }
}

TEST(GreyFastPath, SixteenBitSources) {
  struct Case {
    uint16_t c0, c1, c2;
    uint16_t flags;
    uint8_t grey;
  } cases[] = {
      {65535, 65535, 65535, 0, 255},
      {65535, 0, 0, 0, 73},
      {0, 0, 65535, RIX_GREY_SOURCE_BGR, 73},
      {0, 65535, 0, 0, 154},
      {0x8000, 0x8000, 0x8000, 0, 128},
      {255, 255, 255, 0, 0},  // 16-bit values, not bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.c0 << "," << c.c1 << "," << c.c2);
    // An odd stride puts the second row's words off their natural alignment.
    Image src(RIX_COLOR_ID_RGB, 2, 2, 13, RIX_GREY_SOURCE_16BIT | c.flags);
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 2; ++x) src.Set16(r, x, c.c0, c.c1, c.c2);
    Image dst(RIX_COLOR_ID_GREY, 2, 2, 2);
    RixConvertRgbToGray(&src.rec, &dst.rec);
    EXPECT_EQ(dst.bytes, std::vector<uint8_t>(4, c.grey));
  }
}

TEST(GreyFastPath, WholeImagesFollowEachStrideAndLeavePaddingAlone) {
  std::mt19937 rng(9);
  for (uint16_t flags : {uint16_t(0), uint16_t(RIX_GREY_SOURCE_BGR)}) {
    const int width = 37, rows = 5;
    Image src(RIX_COLOR_ID_RGB, width, rows, 3 * width + 5, flags);
    for (auto &b : src.bytes) b = static_cast<uint8_t>(rng());
    Image dst(RIX_COLOR_ID_GREY_INK, width, rows, width + 3, 0, 0x5A);
    RixConvertRgbToGray(&src.rec, &dst.rec);
    for (int r = 0; r < rows; ++r) {
      for (int x = 0; x < width; ++x) {
        const uint8_t *p = src.Row(r) + 3 * x;
        uint8_t g = flags ? Grey(p[2], p[1], p[0], 8) : Grey(p[0], p[1], p[2], 8);
        ASSERT_EQ(dst.Row(r)[x], 255 - g) << "row " << r << " x " << x;
      }
      for (int x = width; x < width + 3; ++x) EXPECT_EQ(dst.Row(r)[x], 0x5A);
    }
  }
}

TEST(GreyFastPath, ASmallerDestinationGetsOnlyWhatFits) {
  Image src(RIX_COLOR_ID_RGB, 8, 6, 24);
  for (auto &b : src.bytes) b = 255;
  Image narrow(RIX_COLOR_ID_GREY, 3, 6, 3, 0, 0);
  RixConvertRgbToGray(&src.rec, &narrow.rec);
  EXPECT_EQ(narrow.bytes, std::vector<uint8_t>(18, 255));
  Image shortImage(RIX_COLOR_ID_GREY, 8, 2, 8, 0, 0);
  RixConvertRgbToGray(&src.rec, &shortImage.rec);
  EXPECT_EQ(shortImage.bytes, std::vector<uint8_t>(16, 255));
  // A larger destination keeps what lies outside the source.
  Image wide(RIX_COLOR_ID_GREY, 10, 7, 10, 0, 0);
  RixConvertRgbToGray(&src.rec, &wide.rec);
  EXPECT_EQ(wide.Row(0)[7], 255);
  EXPECT_EQ(wide.Row(0)[8], 0);
  EXPECT_EQ(wide.Row(6)[0], 0);
}

TEST(GreyFastPath, CasesItDoesNotHandleLeaveTheDestinationUntouched) {
  struct Case {
    const char *what;
    uint32_t sid, did;
    uint16_t dstFlags;
  } cases[] = {
      {"16-bit destination", RIX_COLOR_ID_RGB, RIX_COLOR_ID_GREY, RIX_GREY_SOURCE_16BIT},
      {"grey source", RIX_COLOR_ID_GREY, RIX_COLOR_ID_GREY, 0},
      {"RGB destination", RIX_COLOR_ID_RGB, RIX_COLOR_ID_RGB, 0},
      {"destination id 5", RIX_COLOR_ID_RGB, 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image src(c.sid, 2, 2, 6, 0, 0x10);
    Image dst(c.did, 2, 2, 6, c.dstFlags, 0xCC);
    RixConvertRgbToGray(&src.rec, &dst.rec);
    EXPECT_EQ(dst.bytes, std::vector<uint8_t>(12, 0xCC));
  }
  Image src(RIX_COLOR_ID_RGB, 2, 2, 6);
  RixConvertRgbToGray(&src.rec, nullptr);
  RixConvertRgbToGray(nullptr, &src.rec);
  Image empty(RIX_COLOR_ID_GREY, -4, 2, 2, 0, 0xCC);
  RixConvertRgbToGray(&src.rec, &empty.rec);
  EXPECT_EQ(empty.bytes, std::vector<uint8_t>(4, 0xCC));
}

TEST(GreyFastPath, InvertRunComplementsExactlyCountBytes) {
  uint8_t bytes[5] = {0x00, 0xFF, 0x0F, 0xA5, 0x77};
  RixInvertRun(bytes, 4);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0xF0);
  EXPECT_EQ(bytes[3], 0x5A);
  EXPECT_EQ(bytes[4], 0x77);
  RixInvertRun(bytes, 0);
  EXPECT_EQ(bytes[0], 0xFF);
}

}  // namespace
