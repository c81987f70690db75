// The colour-management layer over a recording engine: activation and
// binding, the profile table, the world cache and teardown.
#include <gtest/gtest.h>

#include <algorithm>

#include "pal/pal.h"
#include "raster/cmm.h"
#include "raster_cmm_fake_engine.h"

using cmmtest::FakeEngine;
using cmmtest::MemoryDesc;

namespace {

constexpr uint32_t kDefaultIntent = 0xFFFFFFFFu;

class CmmTest : public ::testing::Test {
 protected:
  void SetUp() override { RixCmmInitialize(&cmm); }
  void TearDown() override {
    if (!terminated) RixCmmTerminate(&cmm);
  }
  void Activate() {
    int keep = 1;
    ASSERT_EQ(RixCmmModuleActivate(&cmm, nullptr, &keep), 1);
  }
  // Registers ids with tagged block descriptors (kind 2: owned blocks).
  void AddProfiles(std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) {
      RixCmmProfileDesc d = MemoryDesc(&id, sizeof(id));
      ASSERT_EQ(RixCmmProfileAdd(&cmm, id, &d), 1);
    }
  }
  std::vector<uint32_t> Ids() const {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < cmm.profileCount; ++i) ids.push_back(cmm.profiles[i].id);
    return ids;
  }
  size_t WorldCount() const {
    size_t n = 0;
    for (auto *head : cmm.worlds)
      for (auto *w = head; w; w = w->next) ++n;
    return n;
  }
  void Terminate() {
    RixCmmTerminate(&cmm);
    terminated = true;
  }

  FakeEngine fake;
  RixCmmState cmm;
  bool terminated = false;
};

// --- Activation and binding ------------------------------------------------

TEST_F(CmmTest, ActivationInitialisesTheEngineOnceAndBindsEveryEntry) {
  Activate();
  Activate();
  EXPECT_EQ(fake.rec.initCalls, 1);
  EXPECT_EQ(cmm.context, 0xC0C0u);
  // Direct entries are the host trampolines; the others are adapters.
  EXPECT_EQ(cmm.operations.terminate, &HostCmmTerminate);
  EXPECT_EQ(cmm.operations.op2, &HostCmmOp2);
  EXPECT_EQ(cmm.operations.profileQuery, &HostCmmProfileQuery);
  EXPECT_EQ(cmm.operations.op8, &HostCmmOp8);
  EXPECT_EQ(cmm.operations.createWorld, &HostCmmCreateWorld);
  EXPECT_EQ(cmm.operations.loadWorld, &HostCmmLoadWorld);
  EXPECT_EQ(cmm.operations.op1, &CmmZebOp1);
  EXPECT_EQ(cmm.operations.op4, &CmmZebOp4);
  EXPECT_EQ(cmm.operations.convertColors, &CmmZebConvertColors);
  EXPECT_EQ(cmm.operations.op6, &CmmZebOp6);
  EXPECT_EQ(cmm.operations.convertImage, &CmmZebConvertImage);
  EXPECT_EQ(cmm.operations.deleteWorld, &CmmZebDeleteWorld);
  // An adapter drops the context.
  cmm.operations.deleteWorld(cmm.context, 0x77);
  cmm.operations.op1(cmm.context, 0x55);
  EXPECT_EQ(fake.rec.deleted, std::vector<uint32_t>{0x77});
  EXPECT_EQ(fake.rec.op1Objects, std::vector<uint32_t>{0x55});
  EXPECT_TRUE(fake.rec.logs.empty());
}

TEST_F(CmmTest, ModuleNamesFallBackToTheBuiltInEngine) {
  struct Case {
    const char *name;
    const char *warning;  // null: no line
  } cases[] = {
      {nullptr, nullptr},
      {"ZEB_TINCLAVE", nullptr},
      {"WINDOWS_ICM", "Support for Windows ICM is not present; falling back to Zeb"},
      {"c:\\drivers\\colour_qv.dll",
       "Support for external Tinclave DLLs is not present; falling back to Zeb"},
      {"C:\\DRIVERS\\COLOUR_QV.DLL",
       "Unrecognized CMM requested; pModuleName: \"C:\\DRIVERS\\COLOUR_QV.DLL\"; falling back to "
       "Zeb"},
      {"zeb_tinclave", "Unrecognized CMM requested; pModuleName: \"zeb_tinclave\"; falling back to Zeb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    fake.rec.logs.clear();
    int keep = 1;
    EXPECT_EQ(RixCmmModuleActivate(&cmm, c.name, &keep), 1);
    if (c.warning == nullptr) {
      EXPECT_TRUE(fake.rec.logs.empty());
    } else {
      ASSERT_EQ(fake.rec.logs.size(), 1u);
      EXPECT_TRUE(fake.rec.Logged(2, "RixCmmModuleActivate", c.warning));
    }
  }
  EXPECT_EQ(fake.rec.initCalls, 1);
}

TEST_F(CmmTest, FailedInitialisationLeavesTheRecordUnboundAndIsRetried) {
  fake.rec.initResult = 0;
  int keep = 1;
  EXPECT_EQ(RixCmmModuleActivate(&cmm, nullptr, &keep), 0);
  ASSERT_EQ(fake.rec.logs.size(), 2u);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmZebInit", "Could not initialize Zeb CMM"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmModuleActivate",
                              "Failed to initialize built-in Zeb Tinclave CMM"));
  EXPECT_EQ(cmm.context, 0u);
  RixCmmBackend none{};
  EXPECT_EQ(std::memcmp(&cmm.operations, &none, sizeof(none)), 0);

  fake.rec.initResult = 0xBEEF;
  EXPECT_EQ(RixCmmModuleActivate(&cmm, nullptr, &keep), 1);
  EXPECT_EQ(fake.rec.initCalls, 2);
  EXPECT_EQ(cmm.context, 0xBEEFu);
}

TEST_F(CmmTest, StandAloneBindingFillsATableWithoutAState) {
  RixCmmBackend backend{};
  EXPECT_EQ(RixCmmZebInit(&backend), 0xC0C0u);
  EXPECT_EQ(backend.createWorld, &HostCmmCreateWorld);
  EXPECT_EQ(backend.deleteWorld, &CmmZebDeleteWorld);
  fake.rec.initResult = 0;
  RixCmmBackend untouched{};
  EXPECT_EQ(RixCmmZebInit(&untouched), 0u);
  EXPECT_EQ(untouched.terminate, nullptr);
}

TEST_F(CmmTest, DiscardingPrebuiltWorldsDeletesOnlyLoadedOnes) {
  Activate();
  AddProfiles({1, 2, 3});
  ASSERT_NE(RixCmmWorldGet(&cmm, 1, 2, kDefaultIntent, 0), nullptr);
  ASSERT_NE(RixCmmWorldGet(&cmm, 2, 3, 0, 0), nullptr);
  RixCmmProfileDesc deferred{RIX_CMM_DESC_ENGINE, 9, 0, 0, 0};
  ASSERT_NE(RixCmmWorldAdd(&cmm, 3, 1, &deferred, 1, 0), nullptr);
  fake.rec.logs.clear();

  int keep = 0;
  EXPECT_EQ(RixCmmModuleActivate(&cmm, nullptr, &keep), 1);
  EXPECT_EQ(fake.rec.initCalls, 1);
  EXPECT_EQ(WorldCount(), 0u);
  EXPECT_EQ(fake.rec.deleted.size(), 2u);
  EXPECT_TRUE(fake.rec.live.empty());
  ASSERT_EQ(fake.rec.logs.size(), 4u);
  // A missing name is shown as a text.
  EXPECT_TRUE(fake.rec.Logged(
      2, "RixCmmModuleActivate",
      "Pre-built colorworlds are not supported by this CMM backend; pModuleName: (null)"));
  EXPECT_TRUE(fake.rec.Logged(
      2, "RixCmmModuleActivate",
      "Discarding pre-built colorworld; uSID: 1; uDID: 2; intent: 4294967295; uFlags: 0x0"));
  EXPECT_TRUE(fake.rec.Logged(
      2, "RixCmmModuleActivate",
      "Discarding pre-built colorworld; uSID: 3; uDID: 1; intent: 1; uFlags: 0x0"));
}

// --- Teardown ----------------------------------------------------------------

TEST_F(CmmTest, TeardownOfANeverActivatedStateCallsNoEngine) {
  AddProfiles({4, 2});
  Terminate();
  EXPECT_TRUE(fake.rec.order.empty());
}

TEST_F(CmmTest, TeardownDeletesEveryWorldThenTerminatesTheEngine) {
  Activate();
  AddProfiles({1, 2, 3, 200});
  for (uint32_t s : {1u, 2u, 3u, 200u})
    for (uint32_t d : {1u, 2u, 3u, 200u})
      for (uint32_t intent : {kDefaultIntent, 0u, 3u})
        ASSERT_NE(RixCmmWorldGet(&cmm, s, d, intent, 0), nullptr);
  ASSERT_EQ(fake.rec.creates.size(), 48u);
  Terminate();
  EXPECT_TRUE(fake.rec.live.empty());
  EXPECT_EQ(fake.rec.deleted.size(), 48u);
  EXPECT_EQ(fake.rec.terminated, std::vector<uint32_t>{0xC0C0});
  EXPECT_EQ(fake.rec.order.back(), "terminate");
  EXPECT_TRUE(fake.rec.logs.empty());
}

// --- Profile table -----------------------------------------------------------

TEST_F(CmmTest, ProfilesStaySortedAndTheFirstOfAnIdIsKept) {
  AddProfiles({6, 5, 9});
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{5, 6, 9}));
  uint32_t firstBlock = cmm.profiles[1].desc.w1;
  uint32_t other = 66;
  RixCmmProfileDesc again = MemoryDesc(&other, sizeof(other));
  EXPECT_EQ(RixCmmProfileAdd(&cmm, 6, &again), 1);  // the new block is released (ASan checks)
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{5, 6, 9}));
  EXPECT_EQ(cmm.profiles[1].desc.w1, firstBlock);
  // Unsigned order: the largest ids go last.
  AddProfiles({0xFFFFFFFFu, 0x80000000u, 0});
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{0, 5, 6, 9, 0x80000000u, 0xFFFFFFFFu}));
  // Resource descriptors are kept as given.
  RixCmmProfileDesc res{RIX_CMM_DESC_RESOURCE, 0x1234, 0, 0x10, 0x20};
  ASSERT_EQ(RixCmmProfileAdd(&cmm, 7, &res), 1);
  uint32_t index = 99;
  ASSERT_EQ(RixCmmProfileFind(&cmm, 7, &index), 1);
  EXPECT_EQ(std::memcmp(&cmm.profiles[index].desc, &res, sizeof(res)), 0);
}

TEST_F(CmmTest, FindGivesTheInsertionPlaceOfMissingIds) {
  uint32_t index = 99;
  EXPECT_EQ(RixCmmProfileFind(&cmm, 3, &index), 0);
  EXPECT_EQ(index, 0u);
  AddProfiles({10, 20, 30, 40});
  struct {
    uint32_t id;
    int found;
    uint32_t index;
  } cases[] = {{0, 0, 0}, {10, 1, 0}, {15, 0, 1}, {20, 1, 1}, {25, 0, 2}, {30, 1, 2},
               {35, 0, 3}, {40, 1, 3}, {41, 0, 4}, {0xFFFFFFFFu, 0, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RixCmmProfileFind(&cmm, c.id, &index), c.found);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(RixCmmProfileExists(&cmm, c.id), c.found);
  }
}

TEST_F(CmmTest, TheTableGrowsByThirtyTwoEntries) {
  for (uint32_t id = 100; id > 68; --id) AddProfiles({id});
  EXPECT_EQ(cmm.profileCount, 32u);
  EXPECT_EQ(cmm.profileCapacity, 32u);
  AddProfiles({1});
  EXPECT_EQ(cmm.profileCount, 33u);
  EXPECT_EQ(cmm.profileCapacity, 64u);
  std::vector<uint32_t> ids = Ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), 1u);
}

TEST_F(CmmTest, AFailedGrowthLeavesTableAndDescriptorAlone) {
  uint32_t tag = 1;
  RixCmmProfileDesc d = MemoryDesc(&tag, sizeof(tag));
  PalSetAllocFailAt(PalGetAllocCount());
  int result = RixCmmProfileAdd(&cmm, 1, &d);
  PalSetAllocFailAt(0);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmProfileAdd",
                              "Failed to reallocate profile table; sz: " +
                                  std::to_string(32 * sizeof(RixCmmProfile))));
  EXPECT_EQ(cmm.profileCount, 0u);
  EXPECT_EQ(cmm.profileCapacity, 0u);
  PalFree(reinterpret_cast<void *>(static_cast<uintptr_t>(d.w1)));  // still the caller's
}

TEST_F(CmmTest, RemovingAProfileDropsTheWorldsThatUseIt) {
  Activate();
  AddProfiles({5, 6, 9});
  RixCmmWorld *a = RixCmmWorldGet(&cmm, 5, 6, kDefaultIntent, 0);
  RixCmmWorld *b = RixCmmWorldGet(&cmm, 6, 5, kDefaultIntent, 0);
  RixCmmWorld *c = RixCmmWorldGet(&cmm, 6, 9, kDefaultIntent, 0);
  ASSERT_TRUE(a && b && c);
  uint32_t keptWorld = c->world;
  std::vector<uint32_t> gone = {a->world, b->world};
  EXPECT_EQ(RixCmmProfileRemove(&cmm, 5), 1);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{6, 9}));
  std::sort(fake.rec.deleted.begin(), fake.rec.deleted.end());
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(fake.rec.deleted, gone);
  EXPECT_EQ(WorldCount(), 1u);
  RixCmmWorld *still = RixCmmWorldGet(&cmm, 6, 9, kDefaultIntent, 0);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->world, keptWorld);
  EXPECT_EQ(fake.rec.creates.size(), 3u);
}

TEST_F(CmmTest, RemovingAMissingIdIsAnError) {
  AddProfiles({5});
  EXPECT_EQ(RixCmmProfileRemove(&cmm, 6), 0);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmProfileRemove", "Cannot find given profile; uID: 6"));
  EXPECT_EQ(RixCmmProfileRemove(&cmm, 5), 1);
  EXPECT_EQ(RixCmmProfileRemove(&cmm, 5), 0);
  EXPECT_EQ(cmm.profileCount, 0u);
}

TEST_F(CmmTest, BuiltInProfilesAreModuleResources) {
  HMODULE module = reinterpret_cast<HMODULE>(0x400000);
  EXPECT_EQ(ProfilesInit(&cmm, module), 1);
  ASSERT_EQ(Ids(), (std::vector<uint32_t>{5, 6}));
  for (uint32_t i = 0; i < 2; ++i) {
    const RixCmmProfileDesc &d = cmm.profiles[i].desc;
    EXPECT_EQ(d.kind, RIX_CMM_DESC_RESOURCE);
    EXPECT_EQ(d.w1, 0x400000u);
    EXPECT_EQ(d.w2, 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(d.w3)), "Profiles");
  }
  EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(cmm.profiles[0].desc.w4)),
               "sRGB.icm");
  EXPECT_STREQ(reinterpret_cast<const char *>(static_cast<uintptr_t>(cmm.profiles[1].desc.w4)),
               "sGray.icm");
  // A second document registers them again without harm.
  EXPECT_EQ(ProfilesInit(&cmm, module), 1);
  EXPECT_EQ(cmm.profileCount, 2u);
  ProfilesRemove(&cmm);
  EXPECT_EQ(cmm.profileCount, 0u);
  EXPECT_TRUE(fake.rec.logs.empty());
}

TEST_F(CmmTest, BuiltInProfileFailuresAreLoggedAndTheSecondIsStillTried) {
  PalSetAllocFailAt(PalGetAllocCount());
  int result = ProfilesInit(&cmm, nullptr);
  PalSetAllocFailAt(0);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(fake.rec.Logged(1, "ProfilesInit", "Failed to add base sRGB profile to CMM"));
  EXPECT_FALSE(fake.rec.Logged(1, "ProfilesInit", "Failed to add base Gray profile to CMM"));
  EXPECT_EQ(Ids(), std::vector<uint32_t>{6});
}

// --- World cache ---------------------------------------------------------------

TEST_F(CmmTest, BucketsFollowDestinationIntentAndFlags) {
  EXPECT_EQ(RixCmmWorldBucket(1, kDefaultIntent, 0), 0u);
  EXPECT_EQ(RixCmmWorldBucket(0, kDefaultIntent, 0), 127u);
  EXPECT_EQ(RixCmmWorldBucket(5, 0, 3), 6u);
  EXPECT_EQ(RixCmmWorldBucket(130, 0, 0), 2u);
  // Flags of 128 and above still land inside the table.
  for (uint32_t flags : {0x80u, 0xFFu, 0x1234u, 0xFFFFFFFFu})
    for (uint32_t d = 0; d < 300; d += 7) EXPECT_LT(RixCmmWorldBucket(d, 1, flags), 128u);
}

TEST_F(CmmTest, OneWorldPerKey) {
  Activate();
  AddProfiles({1, 2});
  RixCmmWorld *first = RixCmmWorldGet(&cmm, 1, 2, kDefaultIntent, 0);
  RixCmmWorld *second = RixCmmWorldGet(&cmm, 1, 2, kDefaultIntent, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  ASSERT_EQ(fake.rec.creates.size(), 1u);
  const auto &call = fake.rec.creates[0];
  EXPECT_EQ(call.context, 0xC0C0u);
  EXPECT_EQ(call.intent, kDefaultIntent);
  EXPECT_EQ(call.flags, 0u);
  // The engine receives the two profiles' descriptors.
  EXPECT_EQ(std::memcmp(&call.source, &cmm.profiles[0].desc, sizeof(RixCmmProfileDesc)), 0);
  EXPECT_EQ(std::memcmp(&call.destination, &cmm.profiles[1].desc, sizeof(RixCmmProfileDesc)), 0);
  EXPECT_EQ(cmm.worlds[RixCmmWorldBucket(2, kDefaultIntent, 0)], first);
}

TEST_F(CmmTest, IntentAndFlagsMakeSeparateWorlds) {
  Activate();
  AddProfiles({1, 2});
  struct Key {
    uint32_t intent, flags;
  } keys[] = {{kDefaultIntent, 0}, {0, 0}, {3, 0}, {kDefaultIntent, 1}, {0, 0x7F},
              {kDefaultIntent, 0x80}, {2, 0xFFFFFFFFu}};
  std::vector<RixCmmWorld *> worlds;
  for (const Key &k : keys) worlds.push_back(RixCmmWorldGet(&cmm, 1, 2, k.intent, k.flags));
  EXPECT_EQ(fake.rec.creates.size(), std::size(keys));
  for (size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(worlds[i], nullptr);
    EXPECT_EQ(fake.rec.creates[i].intent, keys[i].intent);
    EXPECT_EQ(fake.rec.creates[i].flags, keys[i].flags);
    EXPECT_EQ(RixCmmWorldGet(&cmm, 1, 2, keys[i].intent, keys[i].flags), worlds[i]);
  }
  EXPECT_EQ(fake.rec.creates.size(), std::size(keys));
  EXPECT_EQ(WorldCount(), std::size(keys));
}

TEST_F(CmmTest, MissingProfilesCreateNothing) {
  Activate();
  AddProfiles({1});
  EXPECT_EQ(RixCmmWorldGet(&cmm, 1, 2, kDefaultIntent, 0), nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmWorldGet", "Unable to locate destination profile; uID: 2"));
  EXPECT_EQ(RixCmmWorldGet(&cmm, 3, 1, kDefaultIntent, 0), nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmWorldGet", "Unable to locate source profile; uID: 3"));
  EXPECT_TRUE(fake.rec.creates.empty());
  EXPECT_EQ(WorldCount(), 0u);
}

TEST_F(CmmTest, AnEngineThatCannotCreateLeavesTheCacheEmpty) {
  Activate();
  AddProfiles({1, 2});
  fake.rec.createError = 0x1F;
  EXPECT_EQ(RixCmmWorldGet(&cmm, 1, 2, kDefaultIntent, 0), nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "CmmWorldCreateEx", "CMM failed to create colorworld; err: 31"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmWorldGet", "Failed to create color world; sid: 1, did: 2"));
  EXPECT_EQ(WorldCount(), 0u);
  fake.rec.createError = 0;
  EXPECT_NE(RixCmmWorldGet(&cmm, 1, 2, kDefaultIntent, 0), nullptr);
}

TEST_F(CmmTest, ANodeThatCannotBeMadeDeletesTheNewWorld) {
  Activate();
  AddProfiles({1, 2});
  PalSetAllocFailAt(PalGetAllocCount());
  RixCmmWorld *w = RixCmmWorldGet(&cmm, 1, 2, kDefaultIntent, 0);
  PalSetAllocFailAt(0);
  EXPECT_EQ(w, nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "CmmWorldAdd", "Failed to allocate world node; sid: 1, did: 2"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmWorldGet",
                              "Failed to add new colorworld to table; sid: 1, did: 2"));
  EXPECT_TRUE(fake.rec.live.empty());
  EXPECT_EQ(fake.rec.deleted.size(), 1u);
}

TEST_F(CmmTest, DeferredWorldsLoadOnFirstUse) {
  Activate();
  RixCmmProfileDesc link{RIX_CMM_DESC_RESOURCE, 0x400000, 0, 0x11, 0x22};
  RixCmmWorld *node = RixCmmWorldAdd(&cmm, 7, 8, &link, 0, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->world, 0u);
  EXPECT_TRUE(fake.rec.loads.empty());
  // A second registration of the key is refused.
  EXPECT_EQ(RixCmmWorldAdd(&cmm, 7, 8, &link, 0, 0), nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmWorldAdd",
                              "Colorworld already in table for given transform; sid: 7, did: 8"));

  fake.rec.loadError = 13;
  EXPECT_EQ(RixCmmWorldGet(&cmm, 7, 8, 0, 0), nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "CmmWorldLoad", "CMM world load failed; err: 13"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmWorldGet", "Failed to defer-load colorworld; sid: 7, did: 8"));
  EXPECT_EQ(node->world, 0u);  // stays, unloaded

  fake.rec.loadError = 0;
  EXPECT_EQ(RixCmmWorldGet(&cmm, 7, 8, 0, 0), node);
  EXPECT_NE(node->world, 0u);
  EXPECT_EQ(RixCmmWorldGet(&cmm, 7, 8, 0, 0), node);
  ASSERT_EQ(fake.rec.loads.size(), 2u);
  EXPECT_EQ(std::memcmp(&fake.rec.loads[1], &link, sizeof(link)), 0);
  EXPECT_TRUE(fake.rec.creates.empty());  // no profiles were needed
}

TEST_F(CmmTest, OtherWorldDescriptorsLoadAtOnce) {
  Activate();
  RixCmmProfileDesc bytes{RIX_CMM_DESC_MEMORY, 0, 0, 0, 0};
  RixCmmWorld *node = RixCmmWorldAdd(&cmm, 1, 2, &bytes, 0, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->world, 0u);
  EXPECT_EQ(fake.rec.loads.size(), 1u);
  fake.rec.loadError = 5;
  EXPECT_EQ(RixCmmWorldAdd(&cmm, 2, 1, &bytes, 0, 0), nullptr);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmWorldAdd", "Colorworld could not be loaded; sid: 2, did: 1"));
  EXPECT_EQ(WorldCount(), 1u);
}

// --- Conversions -----------------------------------------------------------------

TEST_F(CmmTest, ConversionsPassTheWorldAndReportEngineErrors) {
  Activate();
  AddProfiles({1, 3});
  RixCmmWorld *w = RixCmmWorldGet(&cmm, 1, 3, kDefaultIntent, 0);
  ASSERT_NE(w, nullptr);
  uint8_t src[20] = {}, dst[20] = {};
  EXPECT_EQ(RixCmmConvertColor(&cmm, w, src, dst), 1);
  EXPECT_EQ(dst[0], 0x42);
  EXPECT_EQ(RixCmmConvertImage(&cmm, w, nullptr, nullptr), 1);
  EXPECT_EQ(fake.rec.colorWorlds, std::vector<uint32_t>{w->world});
  EXPECT_EQ(fake.rec.imageWorlds, std::vector<uint32_t>{w->world});
  EXPECT_EQ(fake.rec.zeroWords, (std::vector<uint32_t>{0, 0}));

  fake.rec.convertError = 7;
  EXPECT_EQ(RixCmmConvertColor(&cmm, w, src, dst), 0);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmConvertColor",
                              "CMM color conversion failed; sid: 1, did: 3, err: 7"));
  EXPECT_EQ(RixCmmConvertImage(&cmm, w, nullptr, nullptr), 0);
  EXPECT_TRUE(fake.rec.Logged(1, "RixCmmConvertImage",
                              "CMM color conversion of image failed; sid: 1, did: 3, err: 7"));
}

TEST_F(CmmTest, ProfileQueryReachesTheEngine) {
  EXPECT_EQ(RixCmmProfileQuery(&cmm, 1, 2), 0);  // no engine yet
  Activate();
  EXPECT_EQ(RixCmmProfileQuery(&cmm, 1, 2), 1);
}

}  // namespace
