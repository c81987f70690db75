// Image colour-format conversion: every converter against a per-pixel
// reference written here from the pixel formulas, over random images of odd
// widths and padded strides; round trips; the dispatcher, tone tables,
// output folder, plane utilities, flag pair and field splitter; and the
// refusal of planes whose rows do not fit their stride.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/rix_api.h"
#include "raster/image_convert.h"
#include "raster_cmm_fake_engine.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

constexpr uint8_t kPad = 0xA5;  // padding and guard bytes, never written

// An image over its own buffer: rows of width x bytes per pixel, padded to
// the stride, with a guard row after the last.
struct TestImage {
  std::vector<uint8_t> bytes;
  RixImage img{};
  TestImage(int32_t width, int32_t rows, int32_t stride, uint8_t bpp, uint32_t format = 0) {
    bytes.assign(static_cast<size_t>(stride) * (rows + 1), kPad);
    img.format = format;
    img.width = width;
    img.rows = rows;
    img.planeCount = 1;
    img.data.bitsPerPixel = bpp;
    img.data.stride = stride;
    img.data.pixels = bytes.data();
  }
  uint8_t *Row(int32_t r) { return bytes.data() + static_cast<size_t>(r) * img.data.stride; }
  void Randomise(std::mt19937 &rng, uint32_t rowBytes) {
    for (int32_t r = 0; r < img.rows; ++r)
      for (uint32_t i = 0; i < rowBytes; ++i) Row(r)[i] = static_cast<uint8_t>(rng());
  }
};

uint8_t Grey(int r, int g, int b) { return static_cast<uint8_t>((74 * r + 155 * g + 27 * b) >> 8); }

void Cmyk(int r, int g, int b, uint8_t *o) {
  int c = 255 - r, m = 255 - g, y = 255 - b, k = std::min({c, m, y});
  o[0] = static_cast<uint8_t>(c - k);
  o[1] = static_cast<uint8_t>(m - k);
  o[2] = static_cast<uint8_t>(y - k);
  o[3] = static_cast<uint8_t>(k);
}

void GreyInk(int k, int a, int b, uint8_t *o) {
  if (k <= a + b) {
    o[0] = static_cast<uint8_t>(255 - ((74 * k + 155 * a + 27 * b) >> 8));
    o[1] = 0;
  } else {
    o[0] = 0;
    o[1] = static_cast<uint8_t>(k);
  }
}

void Put16(uint8_t *o, int v) {  // v x 257, as the machine stores a 16-bit value
  uint16_t w = static_cast<uint16_t>(v * 257);
  std::memcpy(o, &w, 2);
}

struct Case {
  const char *name;
  std::function<void(const RixImage *, RixImage *)> convert;
  uint32_t srcFormat;
  uint8_t srcBpp;
  uint32_t inBytes;
  uint8_t dstBpp;
  uint32_t outBytes;
  std::function<void(const uint8_t *in, uint8_t *out)> reference;
};

std::vector<Case> Cases() {
  auto inv = [](int v) { return static_cast<uint8_t>(255 - v); };
  return {
      {"GreyRgb", RixImgCvtGreyRgb, 0, 8, 1, 24, 3,
       [](const uint8_t *i, uint8_t *o) { o[0] = o[1] = o[2] = i[0]; }},
      {"GreyRgbInv", RixImgCvtGreyRgbInv, 0, 8, 1, 24, 3,
       [=](const uint8_t *i, uint8_t *o) { o[0] = o[1] = o[2] = inv(i[0]); }},
      {"GreyCmyk", RixImgCvtGreyCmyk, 0, 8, 1, 32, 4,
       [=](const uint8_t *i, uint8_t *o) { o[0] = o[1] = o[2] = 0; o[3] = inv(i[0]); }},
      {"GreyCopy", RixImgCvtGreyCopy, 0, 8, 1, 8, 1, [](const uint8_t *i, uint8_t *o) { o[0] = i[0]; }},
      {"GreyInv", RixImgCvtGreyInv, 0, 8, 1, 8, 1, [=](const uint8_t *i, uint8_t *o) { o[0] = inv(i[0]); }},
      {"RgbDepth to 32", RixImgCvtRgbDepth, 1, 24, 3, 32, 4,
       [](const uint8_t *i, uint8_t *o) { o[0] = i[0]; o[1] = i[1]; o[2] = i[2]; o[3] = 0xFF; }},
      {"RgbDepth to 24", RixImgCvtRgbDepth, 1, 32, 3, 24, 3,
       [](const uint8_t *i, uint8_t *o) { o[0] = i[0]; o[1] = i[1]; o[2] = i[2]; }},
      // The same colour format in both images: whole rows of bits per pixel / 8 bytes.
      {"RgbDepth same format", RixImgCvtRgbDepth, 0, 32, 4, 32, 4,
       [](const uint8_t *i, uint8_t *o) { std::memcpy(o, i, 4); }},
      {"BgrRgb 24 to 24", RixImgCvtBgrRgb, 0, 24, 3, 24, 3,
       [](const uint8_t *i, uint8_t *o) { o[0] = i[2]; o[1] = i[1]; o[2] = i[0]; }},
      {"BgrRgb 32 to 32", RixImgCvtBgrRgb, 0, 32, 4, 32, 4,
       [](const uint8_t *i, uint8_t *o) { o[0] = i[2]; o[1] = i[1]; o[2] = i[0]; o[3] = 0xFF; }},
      {"BgrRgb 24 to 48", RixImgCvtBgrRgb, 0, 24, 3, 48, 6,
       [](const uint8_t *i, uint8_t *o) { Put16(o, i[2]); Put16(o + 2, i[1]); Put16(o + 4, i[0]); }},
      {"BgrCmy format 1", RixImgCvtBgrCmy, 1, 24, 3, 24, 3,
       [=](const uint8_t *i, uint8_t *o) { o[0] = inv(i[2]); o[1] = inv(i[1]); o[2] = inv(i[0]); }},
      {"BgrCmy 4 bytes", RixImgCvtBgrCmy, 2, 32, 4, 24, 3,
       [=](const uint8_t *i, uint8_t *o) { o[0] = inv(i[2]); o[1] = inv(i[1]); o[2] = inv(i[0]); }},
      {"RgbCmy", RixImgCvtRgbCmy, 1, 24, 3, 24, 3,
       [=](const uint8_t *i, uint8_t *o) { o[0] = inv(i[0]); o[1] = inv(i[1]); o[2] = inv(i[2]); }},
      {"BgrCmyk", RixImgCvtBgrCmyk, 1, 24, 3, 32, 4,
       [](const uint8_t *i, uint8_t *o) { Cmyk(i[2], i[1], i[0], o); }},
      {"BgrCmyk 4 bytes", RixImgCvtBgrCmyk, 2, 32, 4, 32, 4,
       [](const uint8_t *i, uint8_t *o) { Cmyk(i[2], i[1], i[0], o); }},
      {"RgbCmyk 24", RixImgCvtRgbCmyk, 2, 24, 3, 32, 4,
       [](const uint8_t *i, uint8_t *o) { Cmyk(i[0], i[1], i[2], o); }},
      {"RgbCmyk 32", RixImgCvtRgbCmyk, 1, 32, 4, 32, 4,
       [](const uint8_t *i, uint8_t *o) { Cmyk(i[0], i[1], i[2], o); }},
      {"CmyCmyk", RixImgCvtCmyCmyk, 0, 24, 3, 32, 4,
       [](const uint8_t *i, uint8_t *o) {
         int k = std::min({i[0], i[1], i[2]});
         o[0] = static_cast<uint8_t>(i[0] - k); o[1] = static_cast<uint8_t>(i[1] - k);
         o[2] = static_cast<uint8_t>(i[2] - k); o[3] = static_cast<uint8_t>(k);
       }},
      {"FourthByte", RixImgCvtFourthByte, 0, 32, 4, 8, 1, [](const uint8_t *i, uint8_t *o) { o[0] = i[3]; }},
      {"BgrGrey", RixImgCvtBgrGrey, 1, 24, 3, 8, 1,
       [](const uint8_t *i, uint8_t *o) { o[0] = Grey(i[2], i[1], i[0]); }},
      {"BgrGrey 16", RixImgCvtBgrGrey, 2, 32, 4, 16, 2,
       [](const uint8_t *i, uint8_t *o) { Put16(o, Grey(i[2], i[1], i[0])); }},
      {"BgrGreyInv", RixImgCvtBgrGreyInv, 1, 24, 3, 8, 1,
       [=](const uint8_t *i, uint8_t *o) { o[0] = inv(Grey(i[2], i[1], i[0])); }},
      {"BgrGreyInv 16", RixImgCvtBgrGreyInv, 1, 24, 3, 16, 2,
       [=](const uint8_t *i, uint8_t *o) { Put16(o, inv(Grey(i[2], i[1], i[0]))); }},
      {"RgbGrey", RixImgCvtRgbGrey, 1, 24, 3, 8, 1,
       [](const uint8_t *i, uint8_t *o) { o[0] = Grey(i[0], i[1], i[2]); }},
      // Always one byte, whatever the destination's depth.
      {"RgbGrey 32 into 16", RixImgCvtRgbGrey, 1, 32, 4, 16, 1,
       [](const uint8_t *i, uint8_t *o) { o[0] = Grey(i[0], i[1], i[2]); }},
      {"RgbGreyInv", RixImgCvtRgbGreyInv, 1, 24, 3, 8, 1,
       [=](const uint8_t *i, uint8_t *o) { o[0] = inv(Grey(i[0], i[1], i[2])); }},
      {"GreyInk0", RixImgCvtGreyInk0, 0, 24, 3, 16, 2,
       [](const uint8_t *i, uint8_t *o) { GreyInk(i[0], i[1], i[2], o); }},
      {"GreyInk1", RixImgCvtGreyInk1, 0, 32, 4, 16, 2,
       [](const uint8_t *i, uint8_t *o) { GreyInk(i[1], i[0], i[2], o); }},
      {"GreyInk2", RixImgCvtGreyInk2, 0, 24, 3, 16, 2,
       [](const uint8_t *i, uint8_t *o) { GreyInk(i[2], i[1], i[0], o); }},
  };
}

// Runs one converter over a random image and compares every destination
// byte: pixels against the reference, padding and the guard row untouched.
void CheckCase(const Case &c, int32_t width, int32_t rows, std::mt19937 &rng) {
  SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width));
  const int32_t srcStride = static_cast<int32_t>(width * c.inBytes + rng() % 7);
  const int32_t dstStride = static_cast<int32_t>(width * c.outBytes + rng() % 7);
  TestImage src(width, rows, srcStride, c.srcBpp, c.srcFormat);
  TestImage dst(width, rows, dstStride, c.dstBpp, 0);
  src.Randomise(rng, static_cast<uint32_t>(srcStride));
  c.convert(&src.img, &dst.img);
  std::vector<uint8_t> want(dst.bytes.size(), kPad);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t x = 0; x < width; ++x)
      c.reference(src.Row(r) + x * c.inBytes,
                  want.data() + static_cast<size_t>(r) * dstStride + x * c.outBytes);
  ASSERT_EQ(dst.bytes, want);
}

TEST(ImageConvert, EveryConverterMatchesItsPixelFormulaOverRandomImages) {
  std::mt19937 rng(113);
  for (const Case &c : Cases())
    for (int32_t width : {1, 3, 7, 31, 65}) CheckCase(c, width, 5, rng);
}

TEST(ImageConvert, ToneFormsAgainstTheirTable) {
  std::mt19937 rng(7);
  uint16_t tone[RIX_TONE_TABLE_ENTRIES];
  RixToneTables(tone, 30, -20);
  auto toneGrey = [&](int r, int g, int b) {
    return static_cast<uint8_t>((tone[r] + tone[256 + g] + tone[512 + b]) >> 8);
  };
  const std::vector<Case> cases = {
      {"BgrGreyTone", [&](const RixImage *s, RixImage *d) { RixImgCvtBgrGreyTone(s, d, tone); }, 1,
       24, 3, 8, 1, [&](const uint8_t *i, uint8_t *o) { o[0] = toneGrey(i[2], i[1], i[0]); }},
      {"RgbGreyTone 16", [&](const RixImage *s, RixImage *d) { RixImgCvtRgbGreyTone(s, d, tone); },
       0, 32, 4, 16, 2, [&](const uint8_t *i, uint8_t *o) { Put16(o, toneGrey(i[0], i[1], i[2])); }},
      {"BgrGreyInvTone",
       [&](const RixImage *s, RixImage *d) { RixImgCvtBgrGreyInvTone(s, d, tone); }, 1, 24, 3, 8, 1,
       [&](const uint8_t *i, uint8_t *o) { o[0] = static_cast<uint8_t>(255 - toneGrey(i[2], i[1], i[0])); }},
      {"RgbGreyInvTone",
       [&](const RixImage *s, RixImage *d) { RixImgCvtRgbGreyInvTone(s, d, tone); }, 1, 24, 3, 8, 1,
       [&](const uint8_t *i, uint8_t *o) { o[0] = static_cast<uint8_t>(255 - toneGrey(i[0], i[1], i[2])); }},
  };
  for (const Case &c : cases)
    for (int32_t width : {1, 9, 33}) CheckCase(c, width, 3, rng);
}

TEST(ImageConvert, NeutralToneTableGivesThePlainGrey) {
  // Brightness 0 and contrast 0: gamma 1, k 0, so curve(i) = i and the tone
  // forms equal the plain grey forms.
  uint16_t tone[RIX_TONE_TABLE_ENTRIES];
  RixToneTables(tone, 0, 0);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(tone[i], i * 74) << i;
    ASSERT_EQ(tone[256 + i], i * 155) << i;
    ASSERT_EQ(tone[512 + i], i * 27) << i;
  }
  std::mt19937 rng(3);
  TestImage src(17, 4, 17 * 3 + 1, 24, 1);
  src.Randomise(rng, 17 * 3);
  TestImage a(17, 4, 18, 8), b(17, 4, 18, 8);
  RixImgCvtBgrGreyTone(&src.img, &a.img, tone);
  RixImgCvtBgrGrey(&src.img, &b.img);
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST(ImageConvert, ToneCurvesStayInRangeAndFollowBrightnessAndContrast) {
  uint16_t bright[RIX_TONE_TABLE_ENTRIES], dark[RIX_TONE_TABLE_ENTRIES],
      steep[RIX_TONE_TABLE_ENTRIES];
  RixToneTables(bright, 0, 40);
  RixToneTables(dark, 0, -40);
  RixToneTables(steep, 50, 0);
  for (const uint16_t *t : {bright, dark, steep}) {
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[255], 255 * 74);
    EXPECT_EQ(t[511], 255 * 155);
    EXPECT_EQ(t[767], 255 * 27);
    for (int i = 1; i < 256; ++i) {
      ASSERT_EQ(t[i] % 74, 0);
      ASSERT_LE(t[i - 1], t[i]) << "curve falls at " << i;
      ASSERT_EQ(t[i] / 74 * 155, t[256 + i]);
      ASSERT_EQ(t[i] / 74 * 27, t[512 + i]);
    }
  }
  EXPECT_GT(bright[64], 64 * 74);
  EXPECT_LT(dark[64], 64 * 74);
  // Full contrast is nearly a step at the middle.
  EXPECT_LE(steep[100] / 74, 5);
  EXPECT_GE(steep[160] / 74, 250);
}

TEST(ImageConvert, RoundTrips) {
  std::mt19937 rng(11);
  const int32_t w = 23, h = 3;
  // Grey -> RGB -> grey: the weights add up to 256.
  TestImage grey(w, h, w + 3, 8), rgb(w, h, w * 3 + 1, 24, 1), back(w, h, w + 2, 8);
  grey.Randomise(rng, w);
  RixImgCvtGreyRgb(&grey.img, &rgb.img);
  RixImgCvtRgbGrey(&rgb.img, &back.img);
  for (int32_t r = 0; r < h; ++r) EXPECT_EQ(0, std::memcmp(grey.Row(r), back.Row(r), w));
  // BGR -> RGB -> BGR, and RGB -> CMY -> RGB (CMY is the complement).
  TestImage bgr(w, h, w * 3 + 2, 24, 1), swapped(w, h, w * 3, 24, 1), again(w, h, w * 3 + 5, 24, 1);
  bgr.Randomise(rng, w * 3);
  RixImgCvtBgrRgb(&bgr.img, &swapped.img);
  RixImgCvtBgrRgb(&swapped.img, &again.img);
  for (int32_t r = 0; r < h; ++r) EXPECT_EQ(0, std::memcmp(bgr.Row(r), again.Row(r), w * 3));
  RixImgCvtRgbCmy(&bgr.img, &swapped.img);
  swapped.img.format = 1;
  RixImgCvtRgbCmy(&swapped.img, &again.img);
  for (int32_t r = 0; r < h; ++r) EXPECT_EQ(0, std::memcmp(bgr.Row(r), again.Row(r), w * 3));
  // RGB -> CMY -> CMYK equals RGB -> CMYK.
  TestImage viaCmy(w, h, w * 4, 32), direct(w, h, w * 4, 32);
  RixImgCvtRgbCmy(&bgr.img, &swapped.img);
  RixImgCvtCmyCmyk(&swapped.img, &viaCmy.img);
  bgr.img.data.bitsPerPixel = 24;
  RixImgCvtRgbCmyk(&bgr.img, &direct.img);
  EXPECT_EQ(viaCmy.bytes, direct.bytes);
}

TEST(ImageConvert, WorkedPixels) {
  // B, G, R = 10 80 F0 -> C 0F, M 7F, Y EF, K 0F.
  TestImage src(1, 1, 3, 24, 1), dst(1, 1, 4, 32);
  const uint8_t bgr[3] = {0x10, 0x80, 0xF0};
  std::memcpy(src.Row(0), bgr, 3);
  RixImgCvtBgrCmyk(&src.img, &dst.img);
  EXPECT_EQ(std::vector<uint8_t>(dst.Row(0), dst.Row(0) + 4),
            (std::vector<uint8_t>{0x00, 0x70, 0xE0, 0x0F}));
  uint32_t packed = RixImgCvtPixelCmyk(0xF0, 0x80, 0x10);
  EXPECT_EQ(0, std::memcmp(&packed, dst.Row(0), 4));
  uint16_t ink = RixImgCvtPixelGreyInk(200, 10, 20);  // k > a + b: pure ink
  EXPECT_EQ(0, std::memcmp(&ink, "\x00\xC8", 2));
  ink = RixImgCvtPixelGreyInk(30, 10, 20);
  const uint8_t grey[2] = {static_cast<uint8_t>(255 - ((74 * 30 + 155 * 10 + 27 * 20) >> 8)), 0};
  EXPECT_EQ(0, std::memcmp(&ink, grey, 2));
}

TEST(ImageConvert, DispatcherByFormatId) {
  cmmtest::FakeEngine fake;
  struct Row {
    uint32_t id, keep;
    uint8_t dstBpp;
    std::vector<uint8_t> want;  // for the grey value 0x20
  };
  const Row rows[] = {
      {1, 0, 24, {0x20, 0x20, 0x20}},         {7, 1, 24, {0x20, 0x20, 0x20}},
      {32, 0, 24, {0xDF, 0xDF, 0xDF}},        {256, 0, 24, {0xDF, 0xDF, 0xDF}},
      {66, 0, 32, {0x00, 0x00, 0x00, 0xDF}},  {78, 1, 32, {0x00, 0x00, 0x00, 0xDF}},
      {512, 0, 8, {0xDF}},                    {512, 1, 8, {0x20}},
      {32768, 0, 8, {0xDF}},                  {4096, 1, 8, {0x20}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.id);
    TestImage src(1, 1, 1, 8), dst(1, 1, 4, r.dstBpp, 0x44);
    src.Row(0)[0] = 0x20;
    RixColorConvertImage(&src.img, &dst.img, r.id, r.keep);
    EXPECT_EQ(std::vector<uint8_t>(dst.Row(0), dst.Row(0) + r.want.size()), r.want);
  }
  EXPECT_TRUE(fake.rec.logs.empty());
  TestImage src(2, 1, 2, 8), dst(2, 1, 8, 24, 0x44);
  std::vector<uint8_t> before = dst.bytes;
  RixColorConvertImage(&src.img, &dst.img, 3, 0);
  EXPECT_EQ(dst.bytes, before);
  ASSERT_EQ(fake.rec.logs.size(), 1u);
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorConvertImage", "Unrecognized color format ID; uID: 0x44"));
}

TEST(ImageConvert, RefusesPlanesWhoseRowsDoNotFit) {
  cmmtest::FakeEngine fake;
  const std::string refusal = "Image rows do not fit their stride";
  // A destination stride shorter than its row of 3-byte pixels.
  TestImage src(8, 2, 8, 8), shortDst(8, 2, 20, 24);
  std::vector<uint8_t> before = shortDst.bytes;
  RixImgCvtGreyRgb(&src.img, &shortDst.img);
  EXPECT_EQ(shortDst.bytes, before);
  // A source stride shorter than its row, and a negative one.
  TestImage shortSrc(8, 2, 20, 24, 1), dst(8, 2, 8, 8);
  before = dst.bytes;
  RixImgCvtRgbGrey(&shortSrc.img, &dst.img);
  shortSrc.img.data.stride = -24;
  RixImgCvtRgbGrey(&shortSrc.img, &dst.img);
  EXPECT_EQ(dst.bytes, before);
  // Rows x stride beyond 32 bits: refused before any byte is touched.
  TestImage huge(8, 2, 8, 8);
  huge.img.rows = 0x10000;
  huge.img.data.stride = 0x10000;
  TestImage out(8, 0x10000, 8, 8);
  out.img.data.stride = 8;
  RixImgCvtGreyInv(&huge.img, &out.img);
  int refused = 0;
  for (const auto &l : fake.rec.logs) refused += l.text.rfind(refusal, 0) == 0;
  EXPECT_EQ(refused, 4);
  EXPECT_TRUE(fake.rec.Logged(1, "RixImgCvtGreyInv",
                              "Image rows do not fit their stride; width: 8, rows: 65536, stride: 65536"));
  // Missing images and a missing tone table are logged too.
  fake.rec.logs.clear();
  RixImgCvtBgrCmyk(nullptr, &dst.img);
  RixImgCvtBgrGreyTone(&src.img, &dst.img, nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "RixImgCvtBgrCmyk", "Missing image"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixImgCvtBgrGreyTone", "Missing tone table"));
  // A negative size.
  TestImage negative(4, 1, 4, 8);
  negative.img.rows = -1;
  RixImgCvtGreyInv(&negative.img, &dst.img);
  EXPECT_TRUE(fake.rec.Logged(1, "RixImgCvtGreyInv", "Negative image size; width: 8, rows: -1"));
  // A BGR source narrower than three bytes, an unknown destination depth.
  TestImage grey(4, 1, 4, 8), rgb(4, 1, 12, 24);
  RixImgCvtBgrRgb(&grey.img, &rgb.img);
  RixImgCvtBgrRgb(&rgb.img, &grey.img);
  EXPECT_TRUE(fake.rec.Logged(1, "RixImgCvtBgrRgb", "Unsupported pixel depth; bpp: 8"));
  EXPECT_EQ(fake.rec.logs.size(), 5u);
}

TEST(ImageConvert, OnlyThePartInsideBothImagesIsWritten) {
  // A destination smaller than the source, one with plane sizes of its own.
  std::mt19937 rng(5);
  TestImage src(40, 10, 41, 8);
  src.Randomise(rng, 40);
  TestImage dst(12, 3, 37, 24);
  RixImgCvtGreyRgb(&src.img, &dst.img);
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t x = 0; x < 12; ++x) ASSERT_EQ(dst.Row(r)[3 * x], src.Row(r)[x]);
    for (int32_t i = 36; i < 37; ++i) ASSERT_EQ(dst.Row(r)[i], kPad);
  }
  for (int32_t i = 0; i < 37; ++i) ASSERT_EQ(dst.Row(3)[i], kPad);
  TestImage planeSized(40, 10, 20, 8);
  planeSized.img.data.width = 5;  // the plane's own width and rows win over the image's
  planeSized.img.data.rows = 2;
  RixImgCvtGreyInv(&src.img, &planeSized.img);
  EXPECT_EQ(planeSized.Row(0)[4], static_cast<uint8_t>(~src.Row(0)[4]));
  EXPECT_EQ(planeSized.Row(0)[5], kPad);
  EXPECT_EQ(planeSized.Row(2)[0], kPad);
}

// ---------------------------------------------------------------------------

class OutputDir : public ::testing::Test {
 protected:
  void SetUp() override { winconfig::RegistryClear(); }
  void TearDown() override { winconfig::RegistryClear(); }
  static void Set(const char *value) {
    std::wstring wide(value, value + std::strlen(value));
    ASSERT_EQ(winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Verdanel Imaging",
                                           L"OutputDir", wide.c_str()),
              ERROR_SUCCESS);
  }
};

TEST_F(OutputDir, ValueDefaultAndSeparator) {
  char buffer[64];
  RixOutputDir(buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "c:\\temp\\");
  struct Row {
    const char *value, *want;
  };
  for (const Row &r : {Row{"D:\\dump", "D:\\dump\\"}, Row{"D:\\dump\\", "D:\\dump\\"},
                       Row{"D:/dump/", "D:/dump/"}}) {
    Set(r.value);
    std::memset(buffer, 'x', sizeof(buffer));
    RixOutputDirEx(99, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, r.want);
  }
}

TEST_F(OutputDir, StaysInsideASmallBuffer) {
  Set("D:\\dump");  // 7 characters
  char buffer[12];
  std::memset(buffer, 'x', sizeof(buffer));
  RixOutputDir(buffer, 9);  // exactly the value, the separator and the terminator
  EXPECT_STREQ(buffer, "D:\\dump\\");
  std::memset(buffer, 'x', sizeof(buffer));
  RixOutputDir(buffer, 8);  // too small for it: the default, cut to fit
  EXPECT_EQ(buffer[7], '\0');
  EXPECT_EQ(buffer[8], 'x');
  EXPECT_EQ(std::string(buffer), "c:\\temp");
}

// ---------------------------------------------------------------------------

TEST(ImagePlanes, BlitPlacesClipsAndTakesTheMark) {
  TestImage dst(10, 6, 12, 8);
  dst.img.planeCount = 2;
  std::vector<uint8_t> tagBytes(4 * 6, 0);
  dst.img.tag = {0, 2, 0, 0, 0, 10, 6, 4, 0, tagBytes.data()};
  TestImage src(4, 3, 5, 8);
  src.img.planeCount = 2;
  std::vector<uint8_t> srcTag(2 * 3, 0xFF);
  src.img.tag = {0, 2, 0, 0, 7, 4, 3, 2, 0, srcTag.data()};
  for (int32_t r = 0; r < 3; ++r)
    for (int32_t x = 0; x < 4; ++x) src.Row(r)[x] = static_cast<uint8_t>(16 * r + x + 1);
  src.img.x = 3;
  src.img.top = 1;
  RixImgPoint offset{4, 2};  // lands at (7, 3): 3 of 4 columns and 3 rows fit
  RixImgPlanesBlit(&src.img, &dst.img, &offset);
  for (int32_t r = 0; r < 6; ++r)
    for (int32_t x = 0; x < 12; ++x) {
      uint8_t want = kPad;
      if (r >= 3 && x >= 7 && x < 10) want = static_cast<uint8_t>(16 * (r - 3) + (x - 7) + 1);
      ASSERT_EQ(dst.Row(r)[x], want) << r << "," << x;
    }
  // The 2-bit tag plane: start byte 4 x 3 + (2 x 7) / 8 = 13; row bytes
  // min(2 x 4 / 8, 2 x 10 / 8 - (2 x 7 + 7) / 8) = min(1, 0) = 0: nothing.
  EXPECT_EQ(std::count(tagBytes.begin(), tagBytes.end(), 0xFF), 0);
  EXPECT_EQ(dst.img.tag.mark, 7u);
  // A position before the destination is refused.
  cmmtest::FakeEngine fake;
  RixImgPoint before{-10, 0};
  std::vector<uint8_t> saved = dst.bytes;
  RixImgPlanesBlit(&src.img, &dst.img, &before);
  EXPECT_EQ(dst.bytes, saved);
  EXPECT_TRUE(fake.rec.Logged(1, "RixImgPlanesBlit", "Plane placed outside its destination; x: -7, y: 1"));
}

TEST(ImagePlanes, SinglePlaneBlitCopyRowsAndClear) {
  TestImage src(3, 2, 4, 8), dst(5, 4, 6, 8);
  const uint8_t rows[2][3] = {{1, 2, 3}, {4, 5, 6}};
  for (int r = 0; r < 2; ++r) std::memcpy(src.Row(r), rows[r], 3);
  RixImgPlaneBlit(&src.img.data, &dst.img.data, {3, 2}, {5, 4}, {1, 2});
  EXPECT_EQ(0, std::memcmp(dst.Row(2) + 1, rows[0], 3));
  EXPECT_EQ(0, std::memcmp(dst.Row(3) + 1, rows[1], 3));
  EXPECT_EQ(dst.Row(2)[0], kPad);
  EXPECT_EQ(dst.Row(1)[1], kPad);

  TestImage copy(3, 2, 5, 8);
  RixImgCopyRows(&src.img, &copy.img);
  EXPECT_EQ(0, std::memcmp(copy.Row(1), rows[1], 3));
  EXPECT_EQ(copy.Row(1)[3], kPad);

  RixImage img = copy.img;
  img.planeCount = 2;
  std::vector<uint8_t> tag(2 * 2, 0x11);
  img.tag = {0, 2, 0, 0, 1, 0, 0, 2, 0, tag.data()};
  img.data.mark = 1;
  EXPECT_EQ(RixImgPlanesAnyMarked(&img), 1u);
  RixFormatDesc desc{};
  desc.planeCount = 2;
  desc.plane[0].flags = 0x01;  // the data plane is filled with 0xFF, the tags with 0
  RixImgPlanesClearMarked(&img, &desc);
  EXPECT_EQ(std::count(copy.bytes.begin(), copy.bytes.begin() + 10, 0xFF), 10);
  EXPECT_EQ(copy.Row(2)[0], kPad);  // stride x rows bytes, no more
  EXPECT_EQ(std::count(tag.begin(), tag.end(), 0), 4);
  EXPECT_EQ(RixImgPlanesAnyMarked(&img), 0u);
  EXPECT_EQ(img.data.mark, 0u);

  EXPECT_EQ(RixFormatHasSubBytePlane(&desc), 1u);  // plane 1 has 0 bits
  desc.plane[0].bitsPerPixel = 24;
  desc.plane[1].bitsPerPixel = 8;
  EXPECT_EQ(RixFormatHasSubBytePlane(&desc), 0u);
  desc.plane[1].bitsPerPixel = 2;
  EXPECT_EQ(RixFormatHasSubBytePlane(&desc), 1u);
}

TEST(ImageFlags, PackUnpackTable) {
  struct Row {
    uint32_t in;
    uint8_t packed;
  };
  const Row rows[] = {
      {0x0000, 0x00}, {0x0001, 0x01},  {0x0002, 0x02}, {0x8002, 0x12}, {0x8003, 0x03},
      {0x800A, 0x0A}, {0x2004, 0x24},  {0x1004, 0x14}, {0x3004, 0x24}, {0x7004, 0x04},
      {0x1008, 0x18}, {0x3008, 0x38},  {0x7008, 0x08}, {0x10000, 0x40}, {0x1F00F, 0x4F},
  };
  for (const Row &r : rows) EXPECT_EQ(RixFlagsPack(r.in), r.packed) << std::hex << r.in;
  EXPECT_EQ(RixFlagsUnpack(0x00), 0x7000u);
  EXPECT_EQ(RixFlagsUnpack(0x12), 0xF002u);
  EXPECT_EQ(RixFlagsUnpack(0x13), 0x7003u);
  EXPECT_EQ(RixFlagsUnpack(0x4F), 0x1700Fu);
  // Every byte whose bits 4 and 5 Pack can give back survives the round trip.
  for (uint32_t b : {0x00u, 0x01u, 0x02u, 0x12u, 0x04u, 0x08u, 0x0Fu, 0x40u, 0x52u})
    EXPECT_EQ(RixFlagsPack(RixFlagsUnpack(static_cast<uint8_t>(b))), b) << b;
}

TEST(ImageFields, SplitTable) {
  struct Row {
    const char *text;
    uint32_t size3;
    const char *a, *b, *c;
  };
  const Row rows[] = {
      {"a,b", 16, "a", "b", "default"}, {"a,,c", 16, "a", "", "c"},
      {"a", 16, "a", "", ""},           {"one,two,three,four", 16, "one", "two", "three"},
      {"toolongfield,b", 4, "toolong", "b", "def"}, {"", 16, "", "", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    char a[8], b[8], c[16];
    std::memset(c, 'x', sizeof(c));
    std::strcpy(a, "old");
    RixSplitFields(r.text, a, sizeof(a), b, sizeof(b), c, r.size3);
    EXPECT_STREQ(a, r.a);
    EXPECT_STREQ(b, r.b);
    EXPECT_STREQ(c, r.c);
  }
  char a[4];
  RixSplitFields("xy,z", a, sizeof(a), nullptr, 0, nullptr, 0);
  EXPECT_STREQ(a, "xy");
}

}  // namespace
