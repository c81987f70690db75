// The colour entries of the API table over a recording engine.
#include <gtest/gtest.h>

#include <memory>

#include "core/rix_api.h"
#include "core/rix_state.h"
#include "pal/pal.h"
#include "raster/cmm.h"
#include "raster/grey_fast.h"
#include "raster_cmm_fake_engine.h"

using cmmtest::FakeEngine;

namespace {

// A colour value: components first, the flags word at 0x12.
struct Color {
  uint8_t c[0x12] = {};
  uint16_t flags = 0;
};
static_assert(sizeof(Color) == 0x14);

Color Rgb(uint8_t r, uint8_t g, uint8_t b, uint16_t flags = 0) {
  Color c;
  c.c[0] = r;
  c.c[1] = g;
  c.c[2] = b;
  c.flags = flags;
  return c;
}

struct Image {
  RixImage rec{};
  std::vector<uint8_t> bytes;
  Image(uint32_t id, int32_t width, int32_t rows, int32_t stride, uint8_t fill) {
    rec.format = id;
    rec.width = width;
    rec.rows = rows;
    rec.data.width = width;
    rec.data.rows = rows;
    rec.data.stride = stride;
    bytes.assign(static_cast<size_t>(stride) * rows, fill);
    rec.data.pixels = bytes.data();
  }
};

class ColorCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_unique<RixState>();
    RixCmmInitialize(&state->cmm);
    int keep = 1;
    ASSERT_EQ(RixCmmModuleActivate(&state->cmm, nullptr, &keep), 1);
  }
  void TearDown() override { RixCmmTerminate(&state->cmm); }
  void AddProfiles(std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) ASSERT_EQ(RixColorProfileAdd(state.get(), id, 4, &id), RIX_OK);
  }

  FakeEngine fake;
  std::unique_ptr<RixState> state;
};

TEST_F(ColorCallsTest, RgbToGreyColoursTakeTheFastPath) {
  struct Case {
    Color src;
    uint32_t did;
    uint32_t raster;
    uint8_t grey;
  } cases[] = {
      {Rgb(255, 255, 255), 3, 0, 255},
      {Rgb(255, 0, 0), 3, 0, 73},
      {Rgb(255, 0, 0, 2), 3, 0, 26},       // stored as B, G, R
      {Rgb(0, 0, 255, 2), 3, 1, 73},
      {Rgb(255, 0, 0, 3), 3, 0, 26},       // a flags word other than 1 stays on the fast path
      {Rgb(0, 0, 0), 6, 1, 255},           // black as full ink
      {Rgb(0, 0, 0), 6, 0, 0},
      {Rgb(255, 0, 0), 6, 1, 255 - 73},
      {Rgb(255, 255, 255), 3, 1, 255},     // id 3 is never inverted
      {Rgb(10, 20, 30), 6, 0, (74 * 10 + 155 * 20 + 27 * 30) / 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.src.c[0]) << "," << int(c.src.c[1]) << ","
                                    << int(c.src.c[2]) << " flags " << c.src.flags << " to "
                                    << c.did << " raster " << c.raster);
    state->rasterMode = c.raster;
    Color dst;
    dst.c[1] = 0x77;
    EXPECT_EQ(RixColorConvertEx(state.get(), 1, &c.src, c.did, &dst, 0), RIX_OK);
    EXPECT_EQ(dst.c[0], c.grey);
    EXPECT_EQ(dst.c[1], 0x77);
  }
  EXPECT_TRUE(fake.rec.creates.empty());
  EXPECT_TRUE(fake.rec.colorWorlds.empty());
}

TEST_F(ColorCallsTest, AFlagsWordOfOneGoesThroughTheColourLayer) {
  AddProfiles({1, 3});
  for (int which = 0; which < 2; ++which) {
    Color src = Rgb(255, 255, 255, which == 0 ? 1 : 0);
    Color dst;
    dst.flags = which == 1 ? 1 : 0;
    EXPECT_EQ(RixColorConvertEx(state.get(), 1, &src, 3, &dst, 0), RIX_OK);
    EXPECT_EQ(dst.c[0], 0x42);  // what the engine wrote
  }
  ASSERT_EQ(fake.rec.creates.size(), 1u);  // one world, used twice
  EXPECT_EQ(fake.rec.creates[0].intent, 0xFFFFFFFFu);
  EXPECT_EQ(fake.rec.creates[0].flags, 0u);
  EXPECT_EQ(fake.rec.colorWorlds.size(), 2u);
}

TEST_F(ColorCallsTest, OtherPairsUseTheEngineAndFailuresAreMinusNine) {
  AddProfiles({3, 1});
  Color grey;
  grey.c[0] = 9;
  Color rgb;
  EXPECT_EQ(RixColorConvertEx(state.get(), 3, &grey, 1, &rgb, 0), RIX_OK);
  EXPECT_EQ(rgb.c[0], 0x42);

  EXPECT_EQ(RixColorConvertEx(state.get(), 3, &grey, 8, &rgb, 0), RIX_E_CMM);
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorConvertEx",
                              "Failed to find color world for source and dest; sid: 3, did: 8"));

  fake.rec.convertError = 4;
  EXPECT_EQ(RixColorConvertEx(state.get(), 3, &grey, 1, &rgb, 0), RIX_E_CMM);
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorConvertEx", "Failed to convert color; sid: 3, did: 1"));

  // A missing colour is refused before the engine sees it.
  fake.rec.convertError = 0;
  size_t calls = fake.rec.colorWorlds.size();
  EXPECT_EQ(RixColorConvertEx(state.get(), 3, &grey, 1, nullptr, 0), RIX_E_CMM);
  EXPECT_EQ(RixColorConvertEx(state.get(), 3, nullptr, 1, &rgb, 0), RIX_E_CMM);
  EXPECT_EQ(fake.rec.colorWorlds.size(), calls);
}

TEST_F(ColorCallsTest, InkIsInvertedInRasterModeOnEveryRoad) {
  AddProfiles({1, 6});
  state->rasterMode = 1;
  Color engineSrc = Rgb(1, 2, 3, 1);
  // Engine success: the engine's byte, complemented.
  Color dst;
  EXPECT_EQ(RixColorConvertEx(state.get(), 1, &engineSrc, 6, &dst, 0), RIX_OK);
  EXPECT_EQ(dst.c[0], 0xFF - 0x42);
  // Failed conversion: the untouched destination byte is complemented all the same.
  fake.rec.convertError = 1;
  dst.c[0] = 0x0F;
  EXPECT_EQ(RixColorConvertEx(state.get(), 1, &engineSrc, 6, &dst, 0), RIX_E_CMM);
  EXPECT_EQ(dst.c[0], 0xF0);
  // No world at all.
  dst.c[0] = 0x01;
  EXPECT_EQ(RixColorConvertEx(state.get(), 2, &engineSrc, 6, &dst, 0), RIX_E_CMM);
  EXPECT_EQ(dst.c[0], 0xFE);
  // Image mode: nothing is inverted.
  state->rasterMode = 0;
  dst.c[0] = 0x01;
  EXPECT_EQ(RixColorConvertEx(state.get(), 2, &engineSrc, 6, &dst, 0), RIX_E_CMM);
  EXPECT_EQ(dst.c[0], 0x01);
}

TEST_F(ColorCallsTest, ImagesFromRgbToGreyTakeTheFastPathOnly) {
  state->rasterMode = 1;
  Image src(1, 2, 2, 6, 0);  // black
  Image dst(6, 2, 2, 3, 0x11);
  EXPECT_EQ(RixColorConvertImageEx(state.get(), &src.rec, &dst.rec, 0), RIX_OK);
  // The fast path writes ink itself; the call does not complement it again.
  EXPECT_EQ(dst.bytes, (std::vector<uint8_t>{255, 255, 0x11, 255, 255, 0x11}));
  EXPECT_TRUE(fake.rec.imageWorlds.empty());
  EXPECT_EQ(RixColorConvertImageEx(nullptr, &src.rec, &dst.rec, 0), RIX_OK);
  EXPECT_EQ(RixColorConvertImageEx(state.get(), nullptr, &dst.rec, 0), RIX_OK);
  EXPECT_EQ(RixColorConvertImageEx(state.get(), &src.rec, nullptr, 0), RIX_OK);
}

TEST_F(ColorCallsTest, EngineImagesAndTheirInkInversion) {
  AddProfiles({3, 6});
  Image src(3, 3, 2, 3, 0x20);
  Image dst(6, 3, 2, 5, 0x0F);
  EXPECT_EQ(RixColorConvertImageEx(state.get(), &src.rec, &dst.rec, 0), RIX_OK);
  EXPECT_EQ(fake.rec.imageWorlds.size(), 1u);
  EXPECT_EQ(dst.bytes, std::vector<uint8_t>(10, 0x0F));  // image mode: left as the engine left it

  state->rasterMode = 1;
  EXPECT_EQ(RixColorConvertImageEx(state.get(), &src.rec, &dst.rec, 0), RIX_OK);
  // The first width bytes of each row are complemented, the padding is not.
  EXPECT_EQ(dst.bytes, (std::vector<uint8_t>{0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0xF0, 0xF0, 0xF0,
                                             0x0F, 0x0F}));

  fake.rec.convertError = 2;
  EXPECT_EQ(RixColorConvertImageEx(state.get(), &src.rec, &dst.rec, 0), RIX_E_CMM);
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorConvertImageEx",
                              "Failed to convert image data; sid: 3, did: 6"));
  EXPECT_EQ(dst.bytes[0], 0x0F);  // complemented again after the failure

  src.rec.format = 9;
  EXPECT_EQ(RixColorConvertImageEx(state.get(), &src.rec, &dst.rec, 0), RIX_E_CMM);
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorConvertImageEx",
                              "Failed to find color world for source and dest; sid: 9, did: 6"));
  EXPECT_EQ(dst.bytes[0], 0xF0);
}

TEST_F(ColorCallsTest, ProfilesAreCopiedAndTheFirstOfAnIdStays) {
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(RixColorProfileAdd(state.get(), 40, sizeof(bytes), bytes), RIX_OK);
  ASSERT_EQ(state->cmm.profileCount, 1u);
  const RixCmmProfileDesc &d = state->cmm.profiles[0].desc;
  EXPECT_EQ(d.kind, RIX_CMM_DESC_MEMORY);
  EXPECT_EQ(d.w2, sizeof(bytes));
  const uint8_t *copy = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(d.w1));
  EXPECT_NE(copy, bytes);
  EXPECT_EQ(std::memcmp(copy, bytes, sizeof(bytes)), 0);

  uint8_t other[3] = {9, 9, 9};
  EXPECT_EQ(RixColorProfileAdd(state.get(), 40, sizeof(other), other), RIX_OK);
  EXPECT_EQ(state->cmm.profileCount, 1u);
  EXPECT_EQ(state->cmm.profiles[0].desc.w2, sizeof(bytes));

  EXPECT_EQ(RixColorProfileRemove(state.get(), 40), RIX_OK);
  EXPECT_EQ(RixColorProfileRemove(state.get(), 40), RIX_E_CMM);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmProfileRemove", "Cannot find given profile; uID: 40"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorProfileRemove", "Failed to remove profile from Cmm; ID: 40"));
}

TEST_F(ColorCallsTest, ProfileFailures) {
  uint8_t bytes[4] = {};
  PalSetAllocFailAt(PalGetAllocCount());
  int32_t r = RixColorProfileAdd(state.get(), 7, sizeof(bytes), bytes);
  PalSetAllocFailAt(0);
  EXPECT_EQ(r, RIX_E_NO_MEMORY);
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorProfileAdd",
                              "Failed to allocate memory for profile object; ID: 7, sz: 4"));

  // The copy is made, the table cannot grow: the copy goes (ASan checks).
  PalSetAllocFailAt(PalGetAllocCount() + 1);
  r = RixColorProfileAdd(state.get(), 7, sizeof(bytes), bytes);
  PalSetAllocFailAt(0);
  EXPECT_EQ(r, RIX_E_CMM);
  EXPECT_TRUE(fake.rec.Logged(1, "RixColorProfileAdd", "Failed to add profile to Cmm; ID: 7"));
  EXPECT_EQ(state->cmm.profileCount, 0u);

  // Nothing to copy.
  EXPECT_EQ(RixColorProfileAdd(state.get(), 8, 4, nullptr), RIX_E_CMM);
  EXPECT_EQ(RixColorProfileAdd(state.get(), 8, 0, bytes), RIX_E_CMM);
  EXPECT_EQ(state->cmm.profileCount, 0u);
}

}  // namespace
