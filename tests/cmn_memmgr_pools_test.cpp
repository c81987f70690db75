// The memory manager: accounting against pools and the arena, urgencies,
// overcommit, the reclaim sweep and its callbacks, nesting, the entry points
// routed to the active manager, and the closing report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cmn/cmn_error.h"
#include "cmn/cmn_memmgr.h"
#include "pal/pal.h"
#include "support/cmn_log_capture.h"

namespace {

const uint32_t kArena = 1u << 20;

// A callback that records the levels it was called at and answers a fixed
// result (or runs a hook).
struct Recorder {
  std::vector<int32_t> levels;
  int result = 0;
  std::function<int(int32_t)> hook;
  static int Cb(int32_t level, int, uint32_t, void *context) {
    Recorder *r = static_cast<Recorder *>(context);
    r->levels.push_back(level);
    return r->hook ? r->hook(level) : r->result;
  }
};

TEST(CmnMemMgrPools, RequestsAreAccountedAgainstPoolAndArena) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  EXPECT_EQ(static_cast<cmnMemMgrBase *>(&mgr), cmnMemMgr::GetActiveMgr());
  void *a = mgr.allocate(100, 0, cmnMemMgr::UrgencyMustSucceed);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(108u, mgr.pools[0].used);
  EXPECT_EQ(108u, mgr.arenaUsed);
  EXPECT_EQ((108u << 2) | 0u, cmnMemMgr::HeaderOf(a)->word0);

  // The entry points reach the active manager; pool -1 is the default (2).
  void *b = cmnMemMgr::Allocate(50);
  EXPECT_EQ(2u, cmnMemMgr::HeaderOf(b)->pool());
  EXPECT_EQ(58u, mgr.pools[2].used);
  EXPECT_EQ(166u, mgr.arenaPeak);

  // A resize keeps the pool and accounts the difference.
  b = cmnMemMgr::Reallocate(b, 10);
  EXPECT_EQ(18u, mgr.pools[2].used);
  EXPECT_EQ(126u, mgr.arenaUsed);
  EXPECT_EQ(166u, mgr.arenaPeak);

  // Aligned blocks carry a header under a manager: k = 4 uses offset 8.
  void *c = cmnMemMgr::AlignedAllocate(32, 4);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(c) % 16);
  EXPECT_EQ(8u, cmnMemMgr::HeaderOf(c)->offset);
  EXPECT_EQ(48u, cmnMemMgr::HeaderOf(c)->length());
  EXPECT_EQ(66u, mgr.pools[2].used);
  cmnMemMgr::AlignedFree(c);

  // Unmanaged requests are never accounted.
  void *u = mgr.allocate(1000, cmnMemMgr::PoolUnmanaged, cmnMemMgr::UrgencyMustSucceed);
  EXPECT_EQ(126u, mgr.arenaUsed);
  mgr.free(&u);
  EXPECT_EQ(nullptr, u);

  cmnMemMgr::Free(b);
  mgr.free(&a);
  EXPECT_EQ(0u, mgr.arenaUsed);
  EXPECT_EQ(0u, mgr.pools[0].used);
  EXPECT_EQ(0u, mgr.pools[2].used);
}

// A resize of no block is a new block: it goes to the given pool (or the
// default one) and is accounted like an allocation.
TEST(CmnMemMgrPools, ResizeOfNoBlockUsesTheGivenPool) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  struct Case {
    int pool;
    uint32_t expected;
  } cases[] = {{0, 0}, {1, 1}, {cmnMemMgr::PoolDefault, 2}};
  for (const Case &c : cases) {
    void *b = cmnMemMgr::Reallocate(nullptr, 100, c.pool, cmnMemMgr::UrgencyMustSucceed);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(c.expected, cmnMemMgr::HeaderOf(b)->pool()) << c.pool;
    EXPECT_EQ(108u, mgr.pools[c.expected].used) << c.pool;
    EXPECT_EQ(108u, mgr.arenaUsed) << c.pool;
    cmnMemMgr::Free(b);
    EXPECT_EQ(0u, mgr.arenaUsed) << c.pool;
  }
}

// An aligned block does not start its heap block, so the heap cannot resize
// it: the resize is refused and the block stays valid.
TEST(CmnMemMgrPools, ResizeOfAnAlignedBlockIsRefused) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  void *c = cmnMemMgr::AlignedAllocate(32, 4);
  memset(c, 0x5A, 32);
  void *kept = c;
  EXPECT_EQ(nullptr, mgr.reallocate(&kept, 64, cmnMemMgr::PoolDefault, 0x100));
  EXPECT_EQ(c, kept);
  try {
    cmnMemMgr::Reallocate(c, 64);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrInvalidParameters, e.code);
  }
  EXPECT_LE(2, log.count(1, "Aligned block"));
  EXPECT_EQ(0x5A, static_cast<unsigned char *>(c)[31]);
  EXPECT_EQ(48u, mgr.arenaUsed);
  cmnMemMgr::AlignedFree(c);
  EXPECT_EQ(0u, mgr.arenaUsed);
}

// Pools beyond 3 do not exist: the request is refused (null below 0x4FF,
// code 87 at it) with a log line, so no block carries a pool its free would
// charge to another pool.
TEST(CmnMemMgrPools, UnknownPoolsAreRefused) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  void *kept = mgr.allocate(40, 1, cmnMemMgr::UrgencyMustSucceed);
  for (int pool : {4, 5, 6, 7}) {
    rixtest::LogCapture log;
    EXPECT_EQ(nullptr, mgr.allocate(10, pool, 0x100)) << pool;
    EXPECT_EQ(nullptr, mgr.alignedAllocate(10, 4, pool, 0x100)) << pool;
    try {
      cmnMemMgr::Allocate(10, pool, cmnMemMgr::UrgencyMustSucceed);
      ADD_FAILURE() << pool;
    } catch (const cmnException &e) {
      EXPECT_EQ(cmnErrInvalidParameters, e.code) << pool;
    }
    EXPECT_LE(3, log.count(1, "Unknown pool")) << pool;  // the exception logs too
  }
  EXPECT_EQ(48u, mgr.pools[1].used);
  EXPECT_EQ(48u, mgr.arenaUsed);
  mgr.free(&kept);
  EXPECT_EQ(0u, mgr.arenaUsed);
}

TEST(CmnMemMgrPools, FullPoolReturnsNullBelowMustSucceedAndOvercommitsAtIt) {
  cmnMemMgr mgr(kArena, 256, 0, 0, true);
  void *a = mgr.allocate(200, 0, 0x4FF);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(nullptr, mgr.allocate(100, 0, 0x100));
  EXPECT_EQ(0u, mgr.pools[0].flags & cmnMemMgr::PoolOvercommitted);

  void *b = mgr.allocate(100, 0, 0x4FF);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(0u, mgr.pools[0].flags & cmnMemMgr::PoolOvercommitted);
  EXPECT_EQ(316u, mgr.pools[0].used);
  // Overcommitted: no further pool check.
  void *c = mgr.allocate(100, 0, 0x100);
  EXPECT_NE(nullptr, c);
  mgr.free(&c);
  EXPECT_EQ(0u, mgr.pools[0].flags & cmnMemMgr::PoolOvercommitted);
  mgr.free(&a);
  mgr.free(&b);
}

TEST(CmnMemMgrPools, PoolWithoutOvercommitThrowsAndNotifies) {
  cmnMemMgr mgr(kArena, 64, 0, 0, true);
  mgr.pools[0].flags = 0;
  std::vector<uint32_t> codes;
  mgr.setNotifier(
      [](uint32_t code, void *data) -> void * {
        static_cast<std::vector<uint32_t> *>(data)->push_back(code);
        return nullptr;
      },
      &codes);
  try {
    mgr.allocate(100, 0, 0x4FF);
    FAIL();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrOutOfMemory, e.code);
    EXPECT_STREQ(
        "cmnMemMgr::allocation: Failed to reclaim space from pool; sz: 108; pool: 0; used: 0; "
        "limit: 64",
        e.what());
  }
  EXPECT_EQ(std::vector<uint32_t>{2}, codes);
  mgr.setNotifier(nullptr, nullptr);
}

TEST(CmnMemMgrPools, ArenaAndHeapFailuresThrowCode8) {
  {
    cmnMemMgr mgr(128, 0, 0, 0, true);
    void *a = mgr.allocate(100, 0, 0x4FF);  // 108 of 128
    try {
      mgr.allocate(100, 1, 0x4FF);
      FAIL();
    } catch (const cmnException &e) {
      EXPECT_STREQ(
          "cmnMemMgr::allocation: Failed to reclaim space from arena; sz: 108; used: 108; max: "
          "128",
          e.what());
    }
    mgr.free(&a);
  }
  {
    cmnMemMgr mgr(kArena, 0, 0, 0, true);
    PalSetAllocFailAt(PalGetAllocCount());
    EXPECT_EQ(nullptr, mgr.allocate(10, 0, 0x100));
    PalSetAllocFailAt(PalGetAllocCount());
    try {
      mgr.allocate(10, 0, 0x4FF);
      FAIL();
    } catch (const cmnException &e) {
      EXPECT_STREQ(
          "cmnMemMgr::allocation: Failed to allocate space from heap; sz: 18; used: 0; max: "
          "1048576",
          e.what());
    }
    PalSetAllocFailAt(0);
    EXPECT_EQ(0u, mgr.arenaUsed);
  }
}

TEST(CmnMemMgrPools, SweepLevelsFollowStartAndUrgency) {
  cmnMemMgr mgr(kArena, 16, 0, 0, true);
  Recorder r;
  mgr.callbackRegister(&Recorder::Cb, &r, "rec", 0, 0x4FF);
  struct Case {
    uint32_t start, urgency;
    std::vector<int32_t> levels;
  } cases[] = {
      {0x150, 0x4FF, {0x1FF, 0x2FF, 0x3FF, 0x4FF}},
      {0x000, 0x180, {0x0FF, 0x180}},
      {0x2FF, 0x2FF, {0x2FF}},
      {0x000, 0x000, {}},
  };
  for (const Case &c : cases) {
    r.levels.clear();
    EXPECT_FALSE(mgr.reclaim(100, 0, c.start, c.urgency));
    EXPECT_EQ(c.levels, r.levels) << std::hex << c.start << " " << c.urgency;
  }
  EXPECT_EQ(0u, mgr.reclaimDepth);
  EXPECT_EQ(3u, mgr.reclaimSerial);  // urgency 0 starts none
  mgr.callbackDeregister(&Recorder::Cb, &r);
}

// The sweep ends after the top range even at the highest urgencies: the step
// past 0xFFF must not wrap back to range 0. A callback that keeps being
// called fails the reclaim instead of hanging the test.
TEST(CmnMemMgrPools, SweepAtTheTopUrgenciesEnds) {
  cmnMemMgr mgr(kArena, 16, 0, 0, true);
  Recorder r;
  r.hook = [&](int32_t) { return r.levels.size() > 64 ? 1 : 0; };
  mgr.callbackRegister(&Recorder::Cb, &r, "rec", 0, 0x4FF);
  std::vector<int32_t> all;
  for (int32_t l = 0xFF; l <= 0xFFF; l += 0x100) all.push_back(l);
  struct Case {
    uint32_t start, urgency;
    std::vector<int32_t> levels;
  } cases[] = {
      {0xF00, 0xFFF, {0xFFF}},
      {0xE10, 0xFFF, {0xEFF, 0xFFF}},
      {0xF00, 0xF80, {0xF80}},
      {0x000, 0xFFFFFFFFu, all},  // beyond 12 bits counts as the top level
  };
  for (const Case &c : cases) {
    r.levels.clear();
    EXPECT_FALSE(mgr.reclaim(100, 0, c.start, c.urgency));
    EXPECT_EQ(c.levels, r.levels) << std::hex << c.start << " " << c.urgency;
  }
  EXPECT_EQ(0u, mgr.reclaimDepth);
  mgr.callbackDeregister(&Recorder::Cb, &r);
}

TEST(CmnMemMgrPools, CallbackResultsRestartOrFail) {
  cmnMemMgr mgr(kArena, 16, 0, 0, true);
  Recorder r;
  int calls = 0;
  r.hook = [&](int32_t) { return ++calls == 2 ? 2 : 0; };
  mgr.callbackRegister(&Recorder::Cb, &r, "rec", 0, 0x4FF);
  EXPECT_FALSE(mgr.reclaim(100, 0, 0, 0x2FF));
  // 0xFF, 0x1FF (restart), then 0xFF, 0x1FF, 0x2FF again.
  EXPECT_EQ((std::vector<int32_t>{0xFF, 0x1FF, 0xFF, 0x1FF, 0x2FF}), r.levels);

  r.hook = nullptr;
  r.result = 1;
  EXPECT_FALSE(mgr.reclaim(100, 0, 0, 0x2FF));
  try {
    mgr.reclaim(100, 0, 0, 0x4FF);
    FAIL();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrOutOfMemory, e.code);
    EXPECT_STREQ("cmnMemMgr::reclaim: rec: reclaim callback failed; urg: 255; pid: 0; sz: 100",
                 e.what());
  }
  EXPECT_EQ(0u, mgr.reclaimDepth);
  mgr.callbackDeregister(&Recorder::Cb, &r);
}

TEST(CmnMemMgrPools, NestedReclaimNeedsSevereUrgency) {
  cmnMemMgr mgr(kArena, 16, 0, 0, true);
  Recorder r;
  uint32_t inner = 0x2FF;
  bool threw = false;
  r.hook = [&](int32_t) {
    if (mgr.reclaimDepth == 1) {
      try {
        mgr.reclaim(10, 0, 0x300, inner);
      } catch (const cmnException &e) {
        threw = e.code == cmnErrGeneral;
      }
    }
    return 0;
  };
  mgr.callbackRegister(&Recorder::Cb, &r, "rec", 0, 0x4FF);
  mgr.reclaim(100, 0, 0x200, 0x200);
  EXPECT_TRUE(threw);
  EXPECT_EQ(0u, mgr.ownStats.nestedReclaims);

  threw = false;
  inner = 0x300;
  mgr.reclaim(100, 0, 0x200, 0x200);
  EXPECT_FALSE(threw);
  EXPECT_GE(mgr.ownStats.nestedReclaims, 1u);
  EXPECT_EQ(2u, mgr.ownStats.deepestNesting);
  EXPECT_EQ(0u, mgr.reclaimDepth);
  mgr.callbackDeregister(&Recorder::Cb, &r);
}

TEST(CmnMemMgrPools, CallbackTableLimitsAndDeregistration) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  EXPECT_EQ(1u, mgr.callbackCount);  // the block manager's
  EXPECT_EQ(0x2FFu, mgr.callbackHighest);
  std::vector<Recorder> recs(16);
  for (int i = 0; i < 15; ++i) mgr.callbackRegister(&Recorder::Cb, &recs[i], "rec", 5, 0x200);
  try {
    mgr.callbackRegister(&Recorder::Cb, &recs[15], nullptr, 0, 0x200);
    FAIL();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrGeneral, e.code);
    EXPECT_NE(nullptr, strstr(e.what(), "All 16 callback slots taken, no room for <null>"));
  }
  mgr.callbackDeregister(&Recorder::Cb, &recs[3]);
  EXPECT_EQ(15u, mgr.callbackCount);
  EXPECT_EQ(&recs[4], mgr.callbacks[4].context);  // later slots moved down
  try {
    mgr.callbackRegister(&Recorder::Cb, &recs[0], "rec", 0, 0x200);
    FAIL();
  } catch (const cmnException &e) {
    EXPECT_NE(nullptr, strstr(e.what(), "already registered in slot 1"));
  }
  // Highest is capped at 0x4FF, lowest at highest.
  mgr.callbackRegister(&Recorder::Cb, &recs[15], "big", 0x900, 0x800);
  EXPECT_EQ(0x4FFu, mgr.callbacks[15].highest);
  EXPECT_EQ(0x4FFu, mgr.callbacks[15].lowest);
  EXPECT_EQ(0x4FFu, mgr.callbackHighest);
  mgr.callbackDeregister(&Recorder::Cb, &recs[15]);
  EXPECT_EQ(0x2FFu, mgr.callbackHighest);
  // A null context matches any.
  mgr.callbackDeregister(&Recorder::Cb, nullptr);
  EXPECT_EQ(&recs[1], mgr.callbacks[1].context);
  mgr.callbackDeregister(&Recorder::Cb, &recs[3]);
  EXPECT_EQ(1, log.count(1, "Internal error; could not find callback"));
  for (int i = 1; i < 15; ++i)
    if (i != 3) mgr.callbackDeregister(&Recorder::Cb, &recs[i]);
  EXPECT_EQ(1u, mgr.callbackCount);
}

TEST(CmnMemMgrPools, DestructionReportsAndLeavesTheThread) {
  rixtest::LogCapture log;
  std::vector<uint32_t> codes;
  void *leftover = nullptr;
  {
    cmnMemMgr mgr(4096, 0, 0, 0, true);
    leftover = mgr.allocate(10, 0, 0x4FF);
    mgr.setNotifier(
        [](uint32_t code, void *data) -> void * {
          static_cast<std::vector<uint32_t> *>(data)->push_back(code);
          return nullptr;
        },
        &codes);
  }
  EXPECT_EQ(std::vector<uint32_t>{1}, codes);
  EXPECT_EQ(nullptr, cmnMemMgr::GetActiveMgr());
  EXPECT_EQ(1, log.count(3, "No reclaims"));
  EXPECT_EQ(1, log.count(3, "Arena: 4096; High (Mgd): 18"));
  PalFree(cmnMemMgr::HeaderOf(leftover));

  // Back on the unmanaged path.
  void *plain = cmnMemMgr::Allocate(4);
  EXPECT_EQ(3u, cmnMemMgr::HeaderOf(plain)->pool());
  cmnMemMgr::Free(plain);

  log.clear();
  {
    cmnMemMgr mgr(1000, 16, 0, 0, true);
    mgr.reclaim(100, 0, 0, 0x100);
    mgr.reclaim(100, 0, 0, 0x100);
  }
  EXPECT_EQ(1, log.count(3, "2 reclaims (none nested); worst disparity was 0 bytes (0.0%) during "
                            "reclaim #0 with 0 (0.0%) PAL heap bytes used"));
}

TEST(CmnMemMgrPools, StatsAddKeepsTheWorst) {
  cmnMemMgr::Stats a, b;
  a.reclaims = 2;
  a.deepestNesting = 3;
  a.worstDisparity = 10;
  a.worstSerial = 1;
  b.reclaims = 5;
  b.nestedReclaims = 1;
  b.deepestNesting = 2;
  b.worstDisparity = 20;
  b.worstSerial = 7;
  b.worstHeapBytes = 99;
  a.add(b);
  EXPECT_EQ(7u, a.reclaims);
  EXPECT_EQ(1u, a.nestedReclaims);
  EXPECT_EQ(3u, a.deepestNesting);
  EXPECT_EQ(20u, a.worstDisparity);
  EXPECT_EQ(7u, a.worstSerial);
  EXPECT_EQ(99u, a.worstHeapBytes);
  a.reset();
  EXPECT_EQ(0u, a.reclaims + a.worstDisparity + a.deepestNesting);
}

TEST(CmnMemMgrPools, ContextRulesAndActiveSwitching) {
  cmnMemMgr::Context c(1, 1000, 0, 200, 0);
  EXPECT_EQ(1000u, c.poolLimit(0));
  EXPECT_EQ(200u, c.poolLimit(1));
  EXPECT_EQ(200u, c.poolLimit(-1));

  cmnMemMgr first(kArena, 0, 0, 0, true);
  {
    cmnMemMgr second(kArena, 0, 0, 0, true);
    EXPECT_EQ(static_cast<cmnMemMgrBase *>(&second), cmnMemMgr::GetActiveMgr());
    first.setActive(false);  // not the active one: nothing changes
    EXPECT_EQ(static_cast<cmnMemMgrBase *>(&second), cmnMemMgr::GetActiveMgr());
    first.setActive(true);
  }
  // The second manager was not active when it went; the first still is.
  EXPECT_EQ(static_cast<cmnMemMgrBase *>(&first), cmnMemMgr::GetActiveMgr());
}

}  // namespace

namespace {

TEST(CmnMemMgrPools, ThreadContextSetsLimitsAndStart) {
  cmnMemMgr mgr(kArena, 0, 4096, 0, true);
  cmnMemMgr::Context mine(&mgr, 1, 0x250);
  EXPECT_EQ(kArena, mine.arenaLimit);
  EXPECT_EQ(4096u, mine.poolLimit(-1));
  EXPECT_TRUE(mine.isValid(&mgr));
  cmnMemMgr::Context tooBig(0, kArena + 1, 0, 0, 0);
  EXPECT_FALSE(tooBig.isValid(&mgr));
  cmnMemMgr::Context tooUrgent(&mgr, 0, 0x500);
  EXPECT_FALSE(tooUrgent.isValid(&mgr));

  ASSERT_EQ(0u, PalTlsSetValue(mgr.contextSlot, &mine));
  EXPECT_EQ(&mine, mgr.context());
  void *a = cmnMemMgr::Allocate(100);  // the thread's default pool
  EXPECT_EQ(1u, cmnMemMgr::HeaderOf(a)->pool());
  Recorder r;
  mgr.callbackRegister(&Recorder::Cb, &r, "rec", 0, 0x4FF);
  // Over the pool: the sweep starts at the context's start range.
  EXPECT_EQ(nullptr, mgr.allocate(5000, 1, 0x2FF));
  EXPECT_EQ((std::vector<int32_t>{0x2FF}), r.levels);
  mgr.callbackDeregister(&Recorder::Cb, &r);
  cmnMemMgr::Free(a);
  PalTlsSetValue(mgr.contextSlot, nullptr);
  EXPECT_EQ(&mgr.defaultContext, mgr.context());
}

}  // namespace

namespace {

TEST(CmnMemMgrPools, AllocationDuringAMildReclaimIsLogged) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 16, 0, 0, true);
  Recorder r;
  r.hook = [&](int32_t) {
    void *p = mgr.allocate(10, 2, 0x4FF);
    mgr.free(&p);
    return 0;
  };
  mgr.callbackRegister(&Recorder::Cb, &r, "rec", 0, 0x4FF);
  mgr.reclaim(100, 0, 0, 0x100);
  EXPECT_EQ(2, log.count(1, "Allocations during reclaim are only permitted for "
                            "partial-optimization and partial-print"));
  log.clear();
  mgr.reclaim(100, 0, 0x300, 0x300);  // severe: allowed quietly
  EXPECT_EQ(0, log.count(1, "Allocations during reclaim"));
  mgr.callbackDeregister(&Recorder::Cb, &r);
}

}  // namespace
