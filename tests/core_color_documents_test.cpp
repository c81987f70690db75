// The colour layer across a module state's life, through the API table, with
// the test host's LittleCMS engine: activation at the first document, the
// built-in profiles for each document, the colour entries, and teardown.
#include <gtest/gtest.h>

#include <cstring>

#include "core_test_host.h"
#include "raster/cmm.h"
#include "tools/rixhost/lcms_engine.h"

namespace {

struct Color {
  uint8_t c[0x12] = {};
  uint16_t flags = 0;
};

class ColorDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contextsBefore = rixhost::LcmsEngineLiveContexts();
    worldsBefore = rixhost::LcmsEngineLiveWorlds();
    ASSERT_EQ(host.Init(), RIX_OK);
    host.OpenAllLevels(RIX_LEVEL_JOB);
  }
  int32_t ThroughEngine(uint8_t level, uint32_t sid = 5) {
    Color src, dst;
    std::memset(src.c, level, 3);
    src.flags = 1;  // through the colour layer
    int32_t r = host.api.RixColorConvertEx(host.state, sid, &src, 6, &dst, 0);
    lastGrey = dst.c[0];
    return r;
  }

  coretest::FakeHost host;
  RixDocInfo doc = {};
  uint32_t contextsBefore = 0;
  uint32_t worldsBefore = 0;
  uint8_t lastGrey = 0;
};

TEST_F(ColorDocumentsTest, BuiltInProfilesLiveForOneDocument) {
  // Before any document there is neither an engine nor a profile.
  EXPECT_EQ(ThroughEngine(128), RIX_E_CMM);
  EXPECT_TRUE(host.Logged(1, "RixCmmWorldGet", "Unable to locate source profile; uID: 5"));
  EXPECT_EQ(rixhost::LcmsEngineLiveContexts(), contextsBefore);

  for (int document = 0; document < 2; ++document) {
    SCOPED_TRACE(document);
    ASSERT_EQ(host.api.RixDocBeginEx(host.state, &doc), RIX_OK);
    EXPECT_EQ(rixhost::LcmsEngineLiveContexts(), contextsBefore + 1);  // once per state
    ASSERT_EQ(ThroughEngine(128), RIX_OK);
    EXPECT_NEAR(lastGrey, 128, 1);
    ASSERT_EQ(ThroughEngine(255), RIX_OK);
    EXPECT_NEAR(lastGrey, 255, 1);
    EXPECT_EQ(rixhost::LcmsEngineLiveWorlds(), worldsBefore + 1);  // one cached world
    ASSERT_EQ(host.api.RixDocEndEx(host.state, &doc), RIX_OK);
    EXPECT_EQ(rixhost::LcmsEngineLiveWorlds(), worldsBefore);  // gone with the profiles
    EXPECT_EQ(host.state->cmm.profileCount, 0u);
  }
  EXPECT_EQ(RixDeinitialize(host.state), RIX_OK);
  host.state = nullptr;
  EXPECT_EQ(rixhost::LcmsEngineLiveContexts(), contextsBefore);
}

TEST_F(ColorDocumentsTest, HostProfilesOutliveDocumentsAndGoAtDeinitialize) {
  std::vector<uint8_t> grey;
  ASSERT_TRUE(rixhost::LcmsBuiltinProfileBytes("sGray.icm", &grey));
  std::vector<uint8_t> srgb;
  ASSERT_TRUE(rixhost::LcmsBuiltinProfileBytes("sRGB.icm", &srgb));
  ASSERT_EQ(host.api.RixColorProfileAdd(host.state, 1, srgb.size(), srgb.data()), RIX_OK);
  ASSERT_EQ(host.api.RixColorProfileAdd(host.state, 6, grey.size(), grey.data()), RIX_OK);
  ASSERT_EQ(host.api.RixDocBeginEx(host.state, &doc), RIX_OK);  // id 6 is already taken: kept
  ASSERT_EQ(ThroughEngine(200, 1), RIX_OK);
  EXPECT_NEAR(lastGrey, 200, 1);
  ASSERT_EQ(host.api.RixDocEndEx(host.state, &doc), RIX_OK);
  // The document end removed ids 5 and 6, whichever registered them; id 1 stays.
  EXPECT_EQ(host.state->cmm.profileCount, 1u);
  EXPECT_EQ(host.api.RixColorProfileRemove(host.state, 6), RIX_E_CMM);
  EXPECT_EQ(RixDeinitialize(host.state), RIX_OK);  // frees the profile copy (ASan checks)
  host.state = nullptr;
  EXPECT_EQ(rixhost::LcmsEngineLiveWorlds(), worldsBefore);
  EXPECT_EQ(rixhost::LcmsEngineLiveContexts(), contextsBefore);
}

TEST_F(ColorDocumentsTest, InkInRasterModeThroughTheTable) {
  ASSERT_EQ(host.api.RixDocBeginEx(host.state, &doc), RIX_OK);
  host.state->rasterMode = 1;
  Color black, dst;
  EXPECT_EQ(host.api.RixColorConvertEx(host.state, 1, &black, 6, &dst, 0), RIX_OK);
  EXPECT_EQ(dst.c[0], 255);  // black as full ink, fast path
  ASSERT_EQ(ThroughEngine(0), RIX_OK);
  EXPECT_NEAR(lastGrey, 255, 1);  // the same through the engine
  ASSERT_EQ(host.api.RixDocEndEx(host.state, &doc), RIX_OK);
}

}  // namespace
