// The colour layer and the colour calls over the test host's LittleCMS
// engine, checked against LittleCMS's own transforms of the same profiles.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "raster/cmm.h"
#include "tools/rixhost/lcms_engine.h"

namespace {

std::vector<std::string> *gLines = nullptr;

void WINAPI CatchLog(int32_t, const char *function, const char *format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  if (gLines != nullptr) gLines->push_back(std::string(function) + ": " + text);
}

std::vector<uint8_t> Bytes(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(profile, nullptr, &size));
  std::vector<uint8_t> bytes(size);
  EXPECT_TRUE(cmsSaveProfileToMem(profile, bytes.data(), &size));
  cmsCloseProfile(profile);
  return bytes;
}

std::vector<uint8_t> Builtin(const char *name) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(rixhost::LcmsBuiltinProfileBytes(name, &bytes)) << name;
  return bytes;
}

// A wide-gamut RGB profile with a plain 2.2 gamma, unlike sRGB in every way.
std::vector<uint8_t> WideRgb() {
  cmsCIExyY white = {0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve *gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve *curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  return Bytes(p);
}

// LittleCMS's own transform between two profiles' bytes.
class Reference {
 public:
  Reference(const std::vector<uint8_t> &in, cmsUInt32Number inFormat,
            const std::vector<uint8_t> &out, cmsUInt32Number outFormat, cmsUInt32Number intent) {
    cmsHPROFILE a = cmsOpenProfileFromMem(in.data(), in.size());
    cmsHPROFILE b = cmsOpenProfileFromMem(out.data(), out.size());
    t_ = cmsCreateTransform(a, inFormat, b, outFormat, intent, 0);
    EXPECT_NE(t_, nullptr);
    cmsCloseProfile(a);
    cmsCloseProfile(b);
  }
  ~Reference() {
    if (t_ != nullptr) cmsDeleteTransform(t_);
  }
  Reference(const Reference &) = delete;
  Reference &operator=(const Reference &) = delete;
  std::vector<uint8_t> operator()(const void *pixel) const {
    std::vector<uint8_t> result(8, 0);
    if (t_ != nullptr) cmsDoTransform(t_, pixel, result.data(), 1);
    return result;
  }

 private:
  cmsHTRANSFORM t_ = nullptr;
};

struct Color {
  uint8_t c[0x12] = {};
  uint16_t flags = 0;
};

const uint8_t kColours[][3] = {{255, 255, 255}, {0, 0, 0},     {255, 0, 0},   {0, 255, 0},
                               {0, 0, 255},     {128, 128, 128}, {200, 100, 50}, {12, 34, 56},
                               {255, 255, 0},   {1, 2, 3}};

class LcmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = gRixHostServices;
    rixhost::LcmsEngineInstall(&gRixHostServices);
    gRixHostServices.log = CatchLog;
    gLines = &lines;
    worldsBefore = rixhost::LcmsEngineLiveWorlds();
    state = std::make_unique<RixState>();
    RixCmmInitialize(&state->cmm);
    int keep = 1;
    ASSERT_EQ(RixCmmModuleActivate(&state->cmm, nullptr, &keep), 1);
  }
  void TearDown() override {
    RixCmmTerminate(&state->cmm);
    EXPECT_EQ(rixhost::LcmsEngineLiveWorlds(), worldsBefore);
    EXPECT_EQ(rixhost::LcmsEngineLiveContexts(), 0u);
    gLines = nullptr;
    gRixHostServices = saved;
  }
  void Add(uint32_t id, const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(RixColorProfileAdd(state.get(), id, bytes.size(), bytes.data()), RIX_OK);
  }
  bool Logged(const std::string &line) const {
    for (const auto &l : lines)
      if (l == line) return true;
    return false;
  }

  RixHostServices saved;
  std::vector<std::string> lines;
  uint32_t worldsBefore = 0;
  std::unique_ptr<RixState> state;
};

TEST_F(LcmsTest, BuiltInSrgbToGreyMatchesLittleCms) {
  ASSERT_EQ(ProfilesInit(&state->cmm, nullptr), 1);
  const auto srgb = Builtin("sRGB.icm");
  const auto grey = Builtin("sGray.icm");
  Reference reference(srgb, TYPE_RGB_8, grey, TYPE_GRAY_8, INTENT_PERCEPTUAL);
  for (const auto &rgb : kColours) {
    SCOPED_TRACE(testing::Message() << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]));
    Color src, dst;
    std::memcpy(src.c, rgb, 3);
    src.flags = 1;  // through the colour layer
    ASSERT_EQ(RixColorConvertEx(state.get(), 5, &src, 6, &dst, 0), RIX_OK);
    auto want = reference(rgb);
    EXPECT_NEAR(dst.c[0], want[0], 1);
  }
  // Neutral colours keep their level: both profiles share the sRGB curve.
  Color src, dst;
  src.flags = 1;
  for (uint8_t v : {0, 64, 128, 200, 255}) {
    std::memset(src.c, v, 3);
    ASSERT_EQ(RixColorConvertEx(state.get(), 5, &src, 6, &dst, 0), RIX_OK);
    EXPECT_NEAR(dst.c[0], v, 1);
  }
  ProfilesRemove(&state->cmm);
  EXPECT_EQ(rixhost::LcmsEngineLiveWorlds(), worldsBefore);  // the world went with its profiles
  EXPECT_TRUE(lines.empty());
}

TEST_F(LcmsTest, HostProfilesInEitherChannelOrder) {
  const auto srgb = Builtin("sRGB.icm");
  const auto grey = Builtin("sGray.icm");
  Add(1, srgb);
  Add(3, grey);
  Reference reference(srgb, TYPE_RGB_8, grey, TYPE_GRAY_8, INTENT_PERCEPTUAL);
  for (const auto &rgb : kColours) {
    auto want = reference(rgb);
    Color src, dst;
    std::memcpy(src.c, rgb, 3);
    src.flags = 1;
    ASSERT_EQ(RixColorConvertEx(state.get(), 1, &src, 3, &dst, 0), RIX_OK);
    EXPECT_NEAR(dst.c[0], want[0], 1);
    // B, G, R order through the engine (the destination's word sends it there).
    Color bgr, dst2;
    bgr.c[0] = rgb[2];
    bgr.c[1] = rgb[1];
    bgr.c[2] = rgb[0];
    bgr.flags = 2;
    dst2.flags = 1;
    ASSERT_EQ(RixColorConvertEx(state.get(), 1, &bgr, 3, &dst2, 0), RIX_OK);
    EXPECT_NEAR(dst2.c[0], want[0], 1);
  }
  // Grey to RGB gives three components.
  Color g, rgb;
  g.c[0] = 128;
  ASSERT_EQ(RixColorConvertEx(state.get(), 3, &g, 1, &rgb, 0), RIX_OK);
  uint8_t level = 128;
  auto want = Reference(grey, TYPE_GRAY_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL)(&level);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb.c[i], want[i], 1);
  EXPECT_EQ(rgb.flags, 0);  // the flags word is not written
}

TEST_F(LcmsTest, InkThroughTheEngineInRasterMode) {
  ASSERT_EQ(ProfilesInit(&state->cmm, nullptr), 1);
  state->rasterMode = 1;
  Color src, dst;
  src.flags = 1;  // black through the engine
  ASSERT_EQ(RixColorConvertEx(state.get(), 5, &src, 6, &dst, 0), RIX_OK);
  EXPECT_NEAR(dst.c[0], 255, 1);
}

TEST_F(LcmsTest, ImagesMatchLittleCmsForEachFormat) {
  const auto srgb = Builtin("sRGB.icm");
  const auto wide = WideRgb();
  Add(10, srgb);
  Add(11, wide);
  const int width = 7, rows = 3;
  struct Format {
    uint16_t flags;
    cmsUInt32Number lcms;
    int bytes;
  } formats[] = {{0, TYPE_RGB_8, 3},
                 {0x80, TYPE_BGR_8, 3},
                 {0x40, TYPE_RGB_16, 6},
                 {0xC0, TYPE_BGR_16, 6}};
  for (const Format &in : formats) {
    for (const Format &out : {formats[0], formats[1]}) {
      SCOPED_TRACE(testing::Message() << "in " << in.flags << " out " << out.flags);
      std::vector<uint8_t> srcBytes(static_cast<size_t>(width * in.bytes + 2) * rows);
      for (size_t i = 0; i < srcBytes.size(); ++i) srcBytes[i] = static_cast<uint8_t>(i * 37 + 11);
      std::vector<uint8_t> dstBytes(static_cast<size_t>(width * out.bytes + 1) * rows, 0xEE);
      RixImage src{}, dst{};
      src.format = 10;
      src.width = width;
      src.rows = rows;
      src.data.bitsPerPixel = static_cast<uint8_t>(in.bytes * 8);
      src.data.flags = in.flags;
      src.data.stride = width * in.bytes + 2;
      src.data.pixels = srcBytes.data();
      dst.format = 11;
      dst.width = width;
      dst.rows = rows;
      dst.data.bitsPerPixel = static_cast<uint8_t>(out.bytes * 8);
      dst.data.flags = out.flags;
      dst.data.stride = width * out.bytes + 1;
      dst.data.pixels = dstBytes.data();
      ASSERT_EQ(RixColorConvertImageEx(state.get(), &src, &dst, 0), RIX_OK);
      Reference reference(srgb, in.lcms, wide, out.lcms, INTENT_PERCEPTUAL);
      for (int r = 0; r < rows; ++r) {
        for (int x = 0; x < width; ++x) {
          auto want = reference(srcBytes.data() + r * src.data.stride + x * in.bytes);
          const uint8_t *got = dstBytes.data() + r * dst.data.stride + x * out.bytes;
          for (int c = 0; c < 3; ++c) ASSERT_NEAR(got[c], want[c], 1) << r << "," << x;
        }
        EXPECT_EQ(dstBytes[r * dst.data.stride + width * out.bytes], 0xEE);  // padding
      }
    }
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(LcmsTest, WorldsFollowTheRequestedIntent) {
  const auto srgb = Builtin("sRGB.icm");
  const auto wide = WideRgb();
  Add(10, srgb);
  Add(11, wide);
  const uint8_t pixel[3] = {250, 20, 30};
  for (uint32_t intent : {0u, 1u, 3u}) {
    SCOPED_TRACE(intent);
    RixCmmWorld *w = RixCmmWorldGet(&state->cmm, 10, 11, intent, 0);
    ASSERT_NE(w, nullptr);
    Color src, dst;
    std::memcpy(src.c, pixel, 3);
    ASSERT_EQ(RixCmmConvertColor(&state->cmm, w, &src, &dst), 1);
    auto want = Reference(srgb, TYPE_RGB_8, wide, TYPE_RGB_8, intent)(pixel);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(dst.c[c], want[c], 1);
  }
  EXPECT_EQ(rixhost::LcmsEngineLiveWorlds(), worldsBefore + 3);
  EXPECT_EQ(RixCmmWorldGet(&state->cmm, 10, 11, 7, 0), nullptr);  // no such intent
  EXPECT_TRUE(Logged("CmmWorldCreateEx: CMM failed to create colorworld; err: 87"));
}

TEST_F(LcmsTest, UnreadableProfilesFailTheConversion) {
  const uint8_t junk[16] = {1, 2, 3};
  ASSERT_EQ(RixColorProfileAdd(state.get(), 20, sizeof(junk), junk), RIX_OK);
  Add(21, Builtin("sGray.icm"));
  Color src, dst;
  src.flags = 1;
  EXPECT_EQ(RixColorConvertEx(state.get(), 20, &src, 21, &dst, 0), RIX_E_CMM);
  EXPECT_TRUE(Logged("CmmWorldCreateEx: CMM failed to create colorworld; err: 13"));
  EXPECT_TRUE(Logged("RixColorConvertEx: Failed to find color world for source and dest; sid: 20, did: 21"));
}

TEST_F(LcmsTest, ProfileQueryGivesTheColourSpace) {
  ASSERT_EQ(ProfilesInit(&state->cmm, nullptr), 1);
  uint32_t space = 0;
  ASSERT_EQ(RixCmmProfileQuery(&state->cmm,
                               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                                   &state->cmm.profiles[1].desc)),
                               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&space))),
            1);
  EXPECT_EQ(space, static_cast<uint32_t>(cmsSigGrayData));
}

}  // namespace
