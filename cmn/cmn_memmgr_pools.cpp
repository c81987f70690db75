// The memory manager: an arena divided into three accounted pools, and the
// reclaim sweep that asks registered callbacks, in rising order of urgency,
// to give memory back when a request does not fit.
#include <algorithm>
#include <cstdarg>

#include "cmn/cmn_error.h"
#include "cmn/cmn_memmgr.h"
#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/lasterror.h"

namespace {

uint32_t PoolLimitOrArena(uint32_t limit, uint32_t arena) { return limit != 0 ? limit : arena; }

double Percent(uint32_t part, uint32_t whole) {
  return whole != 0 ? 100.0 * double(part) / double(whole) : 0.0;
}

// The platform layer keeps no heap figures: bytes in use and the
// high-water mark both read 0 (not available).
uint32_t PalHeapBytesInUse() { return 0; }
uint32_t PalHeapHighWater() { return 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Context

cmnMemMgr::Context::Context(const cmnMemMgr *mgr, uint32_t defaultPool_, uint32_t startUrgency_)
    : Context(defaultPool_, mgr->arenaSize, mgr->pools[0].limit, mgr->pools[1].limit,
              mgr->pools[2].limit) {
  startUrgency = startUrgency_;
}

bool cmnMemMgr::Context::isValid(const cmnMemMgr *mgr) const {
  return startUrgency <= UrgencyMustSucceed && arenaLimit <= mgr->arenaSize;
}

// ---------------------------------------------------------------------------
// Stats

void cmnMemMgr::Stats::reset() {
  reclaims = nestedReclaims = deepestNesting = 0;
  worstDisparity = worstSerial = worstHeapBytes = 0;
}

void cmnMemMgr::Stats::add(const Stats &other) {
  reclaims += other.reclaims;
  nestedReclaims += other.nestedReclaims;
  deepestNesting = std::max(deepestNesting, other.deepestNesting);
  if (other.worstDisparity > worstDisparity) {
    worstDisparity = other.worstDisparity;
    worstSerial = other.worstSerial;
    worstHeapBytes = other.worstHeapBytes;
  }
}

void cmnMemMgr::Stats::report(uint32_t arenaSize) const {
  const char *kName = "cmnMemMgr::Stats::report";
  if (reclaims == 0) {
    PalLog(PAL_LOG_TRACE, kName, "No reclaims");
  } else if (nestedReclaims == 0) {
    PalLog(PAL_LOG_TRACE, kName,
           "%u reclaims (none nested); worst disparity was %u bytes (%.1f%%) during reclaim #%u "
           "with %u (%.1f%%) PAL heap bytes used",
           reclaims, worstDisparity, Percent(worstDisparity, arenaSize), worstSerial,
           worstHeapBytes, Percent(worstHeapBytes, arenaSize));
  } else {
    PalLog(PAL_LOG_TRACE, kName,
           "%u reclaims (%u nested, max depth %u); worst disparity was %u bytes (%.1f%%) during "
           "reclaim #%u with %u (%.1f%%) PAL heap bytes used",
           reclaims, nestedReclaims, deepestNesting, worstDisparity,
           Percent(worstDisparity, arenaSize), worstSerial, worstHeapBytes,
           Percent(worstHeapBytes, arenaSize));
  }
}

// ---------------------------------------------------------------------------
// Construction

cmnMemMgr::cmnMemMgr(uint32_t arenaSize_, uint32_t poolLimit0, uint32_t poolLimit1,
                     uint32_t poolLimit2, bool swap)
    : blockMgr(this, swap),
      arenaSize(arenaSize_),
      arenaUsed(0),
      arenaPeak(0),
      pools{{PoolOvercommitPermitted, PoolLimitOrArena(poolLimit0, arenaSize_), 0},
            {PoolOvercommitPermitted, PoolLimitOrArena(poolLimit1, arenaSize_), 0},
            {PoolOvercommitPermitted, PoolLimitOrArena(poolLimit2, arenaSize_), 0}},
      callbacks{},
      callbackCount(0),
      statsSlot(PAL_TLS_NONE),
      reclaimDepth(0),
      reclaimSerial(0),
      reclaimLevel(0),
      callbackHighest(0),
      contextSlot(PAL_TLS_NONE),
      defaultContext(2, arenaSize_, PoolLimitOrArena(poolLimit0, arenaSize_),
                     PoolLimitOrArena(poolLimit1, arenaSize_),
                     PoolLimitOrArena(poolLimit2, arenaSize_)),
      notifier(nullptr),
      notifierData(nullptr) {
  const char *kName = "cmnMemMgr::cmnMemMgr";
  struct Step {
    DWORD *slot;
    const char *text;
  } steps[] = {{&ActiveSlot, "Failed to initialize active memory manager store; err: %u"},
               {&statsSlot, "Could not init statistics store; err: %u"},
               {&contextSlot, "Could not init context store; err: %u"}};
  for (const Step &step : steps) {
    DWORD err = PalTlsAlloc(step.slot);
    if (err != 0) {
      _releaseSlots();
      throw cmnException(CmnErrorFromWin32(err), kName, step.text, err);
    }
  }
  try {
    SetActiveMgr(this);
    callbackRegister(&cmnMem::Blk::Mgr::ResourceReclaimCb, &blockMgr,
                     "cmnMem::Blk::Mgr::ResourceReclaimCb", 0, cmnMem::Blk::Mgr::TopLevel);
  } catch (...) {
    setActive(false);
    _releaseSlots();
    throw;
  }
}

void cmnMemMgr::_releaseSlots() {
  if (contextSlot != PAL_TLS_NONE) PalTlsFree(contextSlot);
  if (statsSlot != PAL_TLS_NONE) PalTlsFree(statsSlot);
  contextSlot = statsSlot = PAL_TLS_NONE;
}

void cmnMemMgr::_destroy() {
  try {
    callbackDeregister(&cmnMem::Blk::Mgr::ResourceReclaimCb, &blockMgr);
    if (arenaUsed != 0 && notifier != nullptr) notify(1);
  } catch (...) {
  }
  setActive(false);
  _releaseSlots();
  // A destructor passes nothing on: a log sink that fails is ignored.
  try {
    _report();
  } catch (...) {
  }
}

void cmnMemMgr::_report() {
  ownStats.report(arenaSize);
  uint32_t high = PalHeapHighWater();
  const char *kName = "cmnMemMgr::~cmnMemMgr";
  if (high == 0) {
    PalLog(PAL_LOG_TRACE, kName, "Arena: %u; High (Mgd): %u", arenaSize, arenaPeak);
  } else {
    uint32_t gap = high > arenaPeak ? high - arenaPeak : 0;
    PalLog(PAL_LOG_TRACE, kName,
           "Arena: %u; High (Mgd): %u (%.1f%%); High (PAL): %u (%.1f%%); Unmanaged gap: %u "
           "(%.1f%%)",
           arenaSize, arenaPeak, Percent(arenaPeak, arenaSize), high, Percent(high, arenaSize), gap,
           Percent(gap, arenaSize));
  }
}

void cmnMemMgr::SetActiveMgr(cmnMemMgr *mgr) {
  DWORD err = ActiveSlot == PAL_TLS_NONE
                  ? ERROR_INVALID_PARAMETER
                  : PalTlsSetValue(ActiveSlot, static_cast<cmnMemMgrBase *>(mgr));
  if (err != 0) {
    throw cmnException(CmnErrorFromWin32(err), "cmnMemMgr::SetActiveMgr",
                       "Failed to set active mgr; err: %u", err);
  }
}

void cmnMemMgr::setActive(bool on) {
  if (on) {
    SetActiveMgr(this);
  } else if (GetActiveMgr() == static_cast<cmnMemMgrBase *>(this)) {
    PalTlsSetValue(ActiveSlot, nullptr);
  }
}

cmnMemMgr::Context *cmnMemMgr::context() {
  Context *c = nullptr;
  if (contextSlot != PAL_TLS_NONE) {
    DWORD saved = GetLastError();
    c = static_cast<Context *>(PalTlsGetValue(contextSlot));
    SetLastError(saved);
  }
  return c != nullptr ? c : &defaultContext;
}

cmnMemMgr::Stats *cmnMemMgr::stats() {
  Stats *s = nullptr;
  if (statsSlot != PAL_TLS_NONE) {
    DWORD saved = GetLastError();
    s = static_cast<Stats *>(PalTlsGetValue(statsSlot));
    SetLastError(saved);
  }
  return s != nullptr ? s : &ownStats;
}

// ---------------------------------------------------------------------------
// Callbacks and notifier

void cmnMemMgr::callbackRegister(ReclaimCallback function, void *context_, const char *name,
                                 uint32_t lowest, uint32_t highest) {
  const char *kName = "cmnMemMgr::callbackRegister";
  if (callbackCount >= CallbackSlots) {
    throw cmnException(cmnErrGeneral, kName, "All %u callback slots taken, no room for %s (%p:%p)",
                       callbackCount, name != nullptr ? name : "<null>",
                       reinterpret_cast<void *>(function), context_);
  }
  highest = std::min(highest, UrgencyMustSucceed);
  lowest = std::min(lowest, highest);
  for (uint32_t i = 0; i < callbackCount; ++i) {
    if (callbacks[i].function == function && callbacks[i].context == context_) {
      throw cmnException(cmnErrGeneral, kName,
                         "Internal error; reclaim callback %s (%p:%p) already registered in slot "
                         "%u",
                         name != nullptr ? name : "<null>", reinterpret_cast<void *>(function),
                         context_, i);
    }
  }
  callbackHighest = std::max(callbackHighest, highest);
  callbacks[callbackCount++] = {function, context_, name, lowest, highest};
}

void cmnMemMgr::callbackDeregister(ReclaimCallback function, void *context_) {
  for (uint32_t i = 0; i < callbackCount; ++i) {
    if (callbacks[i].function != function ||
        (context_ != nullptr && callbacks[i].context != context_))
      continue;
    uint32_t removedHighest = callbacks[i].highest;
    for (uint32_t j = i + 1; j < callbackCount; ++j) callbacks[j - 1] = callbacks[j];
    --callbackCount;
    callbacks[callbackCount] = CallbackSlot{};
    if (removedHighest == callbackHighest) {
      callbackHighest = 0;
      for (uint32_t j = 0; j < callbackCount; ++j)
        callbackHighest = std::max(callbackHighest, callbacks[j].highest);
    }
    return;
  }
  PalLog(PAL_LOG_ERROR, "cmnMemMgr::callbackDeregister",
         "Internal error; could not find callback (%p:%p); %u registered",
         reinterpret_cast<void *>(function), context_, callbackCount);
}

void cmnMemMgr::setNotifier(Notifier function, void *data) {
  notifier = function;
  notifierData = data;
}

void *cmnMemMgr::notify(uint32_t code) {
  return notifier != nullptr ? notifier(code, notifierData) : nullptr;
}

// The platform layer's leak hooks; neither exists in this build.
void *cmnMemMgr::dumpOnNotify(uint32_t code, void *manager) {
  (void)code;
  if (manager != nullptr) static_cast<cmnMemMgr *>(manager)->blockMgr.dump2();
  PalNotSupported();  // the leak hook, with code 1
  PalNotSupported();  // the second hook
  return nullptr;
}

// ---------------------------------------------------------------------------
// Allocation

void cmnMemMgr::_outOfMemory(const char *format, ...) {
  notify(2);
  va_list args;
  va_start(args, format);
  cmnException e(cmnErrOutOfMemory, 0, "cmnMemMgr::allocation", format, args);
  va_end(args);
  throw e;
}

void cmnMemMgr::_account(uint32_t pool, int64_t bytes) {
  PoolRecord &p = pools[pool];
  p.used = static_cast<uint32_t>(std::max<int64_t>(0, int64_t(p.used) + bytes));
  arenaUsed = static_cast<uint32_t>(std::max<int64_t>(0, int64_t(arenaUsed) + bytes));
  arenaPeak = std::max(arenaPeak, arenaUsed);
}

void cmnMemMgr::allocation(AllocFunctor &f, uint32_t urgency) {
  int64_t b = f.accounted;
  uint32_t pool = f.pool;
  Context *c = f.context;
  if (pool > PoolUnmanaged) {
    // Its header would name another pool, and its free would charge that.
    PalLog(PAL_LOG_ERROR, "cmnMemMgr::allocation", "Unknown pool %u", pool);
    if (urgency < UrgencyMustSucceed) return;
    throw cmnException(cmnErrInvalidParameters, "cmnMemMgr::allocation", "Unknown pool %u", pool);
  }
  if (pool == PoolUnmanaged) {
    HeapSettingScope scope;
    f.heapCall();
    return;
  }
  if (reclaimDepth != 0 && b > 0 && reclaimLevel < UrgencyRangeSevere) {
    PalLog(PAL_LOG_ERROR, "cmnMemMgr::allocation",
           "Allocations during reclaim are only permitted for partial-optimization and "
           "partial-print");
  }
  PoolRecord &p = pools[pool];
  bool checkArena = urgency >= UrgencyMustSucceed;
  if (!(p.flags & PoolOvercommitted) && b > 0 && int64_t(p.used) + b > c->poolLimit(pool)) {
    if (!reclaim(static_cast<uint32_t>(b), static_cast<int>(pool),
                 std::min(c->startUrgency, urgency), urgency)) {
      if (urgency < UrgencyMustSucceed) return;
      if (!(p.flags & PoolOvercommitPermitted)) {
        _outOfMemory("Failed to reclaim space from pool; sz: %d; pool: %u; used: %u; limit: %u",
                     static_cast<int>(b), pool, p.used, c->poolLimit(pool));
      }
      p.flags |= PoolOvercommitted;
      checkArena = true;
    }
  }
  if (checkArena && b > 0 && int64_t(arenaUsed) + b > c->arenaLimit) {
    if (!reclaim(arenaSize, PoolArena, UrgencyMustSucceed, UrgencyMustSucceed) &&
        int64_t(arenaUsed) + b > arenaSize) {
      _outOfMemory("Failed to reclaim space from arena; sz: %d; used: %u; max: %u",
                   static_cast<int>(b), arenaUsed, arenaSize);
    }
  }
  uint32_t last = 0;
  for (;;) {
    {
      HeapSettingScope scope;
      f.heapCall();
    }
    if (f.result != nullptr) break;
    if (urgency < UrgencyMustSucceed || arenaUsed == last) {
      if (urgency < UrgencyMustSucceed) return;
      _outOfMemory("Failed to allocate space from heap; sz: %u; used: %u; max: %u",
                   static_cast<uint32_t>(b), arenaUsed, arenaSize);
    }
    last = arenaUsed;
    reclaim(arenaSize, PoolHeap, UrgencyMustSucceed, UrgencyMustSucceed);
  }
  _account(pool, b);
}

void *cmnMemMgr::_allocate(size_t size, int pool, uint32_t urgency, int zero) {
  Context *c = context();
  if (zero) {
    AllocFunctorZero f(c, pool, size, 0);
    allocation(f, urgency);
    return f.result != nullptr ? f.finish() : nullptr;
  }
  AllocFunctor f(c, pool, size, 0);
  allocation(f, urgency);
  return f.result != nullptr ? f.finish() : nullptr;
}

void *cmnMemMgr::_alignedAllocate(size_t size, uint32_t k, int pool, uint32_t urgency, bool zero) {
  Context *c = context();
  if (zero) {
    AllocFunctorAlignedZero f(c, pool, size, k);
    allocation(f, urgency);
    return f.result != nullptr ? f.finish() : nullptr;
  }
  AllocFunctorAligned f(c, pool, size, k);
  allocation(f, urgency);
  return f.result != nullptr ? f.finish() : nullptr;
}

void *cmnMemMgr::_reallocate(void **block, size_t size, int pool, uint32_t urgency) {
  Context *c = context();
  if (*block != nullptr && HeaderOf(*block)->offset != 0) {
    // The heap block starts before the header: the heap cannot resize it.
    PalLog(PAL_LOG_ERROR, "cmnMemMgr::reallocate", "Aligned block %p cannot be resized", *block);
    if (urgency < UrgencyMustSucceed) return nullptr;
    throw cmnException(cmnErrInvalidParameters, "cmnMemMgr::reallocate",
                       "Aligned block %p cannot be resized", *block);
  }
  AllocFunctorRealloc f(c, size, *block);
  // A resize keeps the old block's pool; a new block goes where asked.
  if (*block == nullptr) f.pool = pool < 0 ? c->defaultPool : static_cast<uint32_t>(pool);
  allocation(f, urgency);
  if (f.result == nullptr) {
    *block = nullptr;
    return nullptr;
  }
  *block = f.finish();
  return *block;
}

void cmnMemMgr::_free(void **block, bool aligned) {
  if (block == nullptr || *block == nullptr) return;
  Header *h = HeaderOf(*block);
  uint32_t pool = h->pool();
  if (pool < PoolUnmanaged) {
    _account(pool, -int64_t(h->length()));
    pools[pool].flags &= ~PoolOvercommitted;
  }
  void *heapBlock = reinterpret_cast<unsigned char *>(h) - h->offset;
  {
    HeapSettingScope scope;
    if (aligned) {
      PalAlignedFree(heapBlock);
    } else {
      PalFree(heapBlock);
    }
  }
  *block = nullptr;
}

// ---------------------------------------------------------------------------
// Reclaim

bool cmnMemMgr::reclaim(uint32_t bytes, int pool, uint32_t start, uint32_t urgency) {
  const char *kName = "cmnMemMgr::reclaim";
  Context *c = context();
  Stats *s = stats();
  if (urgency == 0) return false;
  // Urgencies are 12-bit; the sweep below compares whole ranges, and a
  // step past 0xFFF must end it rather than wrap back to range 0.
  urgency = std::min(urgency, UrgencyMax);
  uint32_t startLevel = std::min(urgency, (start & 0xF00) + 0xFF);

  ++reclaimSerial;
  ++s->reclaims;
  struct Depth {
    cmnMemMgr *m;
    uint32_t savedLevel;
    ~Depth() {
      --m->reclaimDepth;
      m->reclaimLevel = savedLevel;
    }
  } depth{this, reclaimLevel};
  ++reclaimDepth;
  s->deepestNesting = std::max(s->deepestNesting, reclaimDepth);
  if (reclaimDepth > 1) {
    if (urgency < UrgencyRangeSevere) {
      throw cmnException(cmnErrGeneral, kName,
                         "We should not be getting into nested reclaim for less than "
                         "urgRangeSevere");
    }
    ++s->nestedReclaims;
  }

  auto fits = [&]() -> bool {
    uint64_t limit, used;
    if (pool == PoolArena) {
      limit = c->arenaLimit;
      used = arenaUsed;
    } else if (pool == PoolHeap) {
      limit = 0;
      used = arenaUsed;
    } else {
      uint32_t p = pool < 0 ? c->defaultPool : static_cast<uint32_t>(pool);
      limit = c->poolLimit(static_cast<int>(p));
      used = p < 3 ? pools[p].used : 0;
    }
    return used + bytes <= limit;
  };

  uint32_t heap = PalHeapBytesInUse();
  int64_t disparity = (int64_t(heap) - arenaUsed) - (int64_t(arenaSize) - c->arenaLimit);
  uint32_t d = disparity > 0 ? static_cast<uint32_t>(disparity) : 0;
  if (d > s->worstDisparity) {
    s->worstDisparity = d;
    s->worstSerial = reclaimSerial;
    s->worstHeapBytes = heap;
  }

  bool restart = true;
  while (restart && !fits()) {
    restart = false;
    for (uint32_t level = startLevel; !fits() && (level & ~0xFFu) <= (urgency & 0xF00);
         level += 0x100) {
      level = std::min(level, urgency);
      reclaimLevel = level;
      uint32_t n = callbackCount;
      for (uint32_t i = 0; i < n && i < callbackCount && !fits() && !restart; ++i) {
        const CallbackSlot &slot = callbacks[i];
        if (level < slot.lowest) continue;
        int r = slot.function(static_cast<int32_t>(level), pool, bytes, slot.context);
        if (r == 1) {
          if (urgency >= UrgencyMustSucceed) {
            throw cmnException(cmnErrOutOfMemory, kName,
                               "%s: reclaim callback failed; urg: %u; pid: %u; sz: %u",
                               slot.name != nullptr ? slot.name : "<null>", level,
                               static_cast<uint32_t>(pool), bytes);
          }
          return false;
        }
        if (r == 2) restart = true;
      }
      if (callbackCount != n) {
        throw cmnException(cmnErrGeneral, kName,
                           "There were %u callbacks when reclaim started; there are now %u", n,
                           callbackCount);
      }
      if (restart) break;
    }
  }
  return fits();
}

bool cmnMemMgr::reclaimAll() {
  return reclaim(arenaSize, PoolArena, callbackHighest, callbackHighest);
}
