// The common library's allocation entry points and the thread's active memory
// manager.
#include "cmn/cmn_memmgr.h"

#include <cstring>

#include "cmn/cmn_error.h"
#include "pal/pal.h"
#include "winapi/lasterror.h"

DWORD cmnMemMgr::ActiveSlot = PAL_TLS_NONE;

// The platform's per-thread heap setting is set to 0 around every heap call
// of the unmanaged path and written back afterwards, also when the call
// throws. This platform layer does not provide the setting: both the read
// and the write-back are answered by PalNotSupported, so the thread's last
// error reads 50 afterwards.
cmnMemMgr::HeapSettingScope::HeapSettingScope() : saved_(PalNotSupported()) {}
cmnMemMgr::HeapSettingScope::~HeapSettingScope() {
  (void)saved_;
  PalNotSupported();
}

namespace {

// The total heap length of a request, or 0 when it cannot be recorded in a
// header (it would not fit in 30 bits, or it wraps).
uint32_t TotalLength(size_t size, uint32_t offset) {
  uint64_t total = static_cast<uint64_t>(size) + offset + cmnMemMgr::HeaderSize;
  if (total > cmnMemMgr::MaxBlockLength) return 0;
  return static_cast<uint32_t>(total);
}

void WriteHeader(void *heapBlock, uint32_t offset, uint32_t total, uint32_t pool) {
  cmnMemMgr::Header *header =
      reinterpret_cast<cmnMemMgr::Header *>(static_cast<unsigned char *>(heapBlock) + offset);
  header->word0 = (total << 2) | (pool & 3);
  header->offset = offset;
}

void *CallerAddress(void *heapBlock, uint32_t offset) {
  return static_cast<unsigned char *>(heapBlock) + offset + cmnMemMgr::HeaderSize;
}

// The context of the unmanaged path: default pool 3, no limits. Made on
// first use (thread-safe one-time construction).
cmnMemMgr::Context *FallbackContext() {
  static cmnMemMgr::Context context(cmnMemMgr::PoolUnmanaged, 0, 0, 0, 0);
  return &context;
}

}  // namespace

// ---------------------------------------------------------------------------
// Context

cmnMemMgr::Context::Context(uint32_t defaultPool_, uint32_t arenaLimit_, uint32_t poolLimit0,
                            uint32_t poolLimit1, uint32_t poolLimit2)
    : defaultPool(defaultPool_), arenaLimit(arenaLimit_), startUrgency(0) {
  poolLimits[0] = poolLimit0 != 0 ? poolLimit0 : arenaLimit_;
  poolLimits[1] = poolLimit1 != 0 ? poolLimit1 : arenaLimit_;
  poolLimits[2] = poolLimit2 != 0 ? poolLimit2 : arenaLimit_;
}

cmnMemMgr::Context::~Context() {}

uint32_t cmnMemMgr::Context::poolLimit(int pool) const {
  uint32_t p = pool < 0 ? defaultPool : static_cast<uint32_t>(pool);
  return p < 3 ? poolLimits[p] : 0;
}

// ---------------------------------------------------------------------------
// Functors

cmnMemMgr::AllocFunctor::AllocFunctor(Context *context_, int pool_, size_t size_,
                                      uint32_t offset_)
    : context(context_),
      pool(pool_ < 0 ? context_->defaultPool : static_cast<uint32_t>(pool_)),
      size(size_),
      offset(offset_),
      accounted(static_cast<int64_t>(size_) + HeaderSize),
      result(nullptr),
      extra(0) {}

cmnMemMgr::AllocFunctor::~AllocFunctor() {}

void cmnMemMgr::AllocFunctor::heapCall() {
  uint32_t total = TotalLength(size, offset);
  result = total != 0 ? PalMalloc(total) : nullptr;
}

void *cmnMemMgr::AllocFunctor::finish() {
  WriteHeader(result, offset, TotalLength(size, offset), pool);
  return CallerAddress(result, offset);
}

void cmnMemMgr::AllocFunctorZero::heapCall() {
  uint32_t total = TotalLength(size, offset);
  result = total != 0 ? PalCalloc(total) : nullptr;
}

cmnMemMgr::AllocFunctorAligned::AllocFunctorAligned(Context *context_, int pool_, size_t size_,
                                                    uint32_t k)
    : AllocFunctor(context_, pool_, size_, AlignmentOffset(k)) {
  extra = k;
  accounted = static_cast<int64_t>(offset) + static_cast<int64_t>(size_) + HeaderSize;
}

void cmnMemMgr::AllocFunctorAligned::heapCall() {
  uint32_t total = TotalLength(size, offset);
  result = total != 0 ? PalAlignedMalloc(total, static_cast<uint32_t>(extra)) : nullptr;
}

void cmnMemMgr::AllocFunctorAlignedZero::heapCall() {
  uint32_t total = TotalLength(size, offset);
  result = total != 0 ? PalAlignedCalloc(total, static_cast<uint32_t>(extra)) : nullptr;
}

cmnMemMgr::AllocFunctorRealloc::AllocFunctorRealloc(Context *context_, size_t size_,
                                                    void *oldBlock)
    : AllocFunctor(context_, oldBlock != nullptr ? static_cast<int>(HeaderOf(oldBlock)->pool())
                                                 : static_cast<int>(PoolUnmanaged),
                   size_, 0) {
  extra = reinterpret_cast<uintptr_t>(oldBlock != nullptr ? HeaderOf(oldBlock) : nullptr);
  int64_t oldLength = oldBlock != nullptr ? HeaderOf(oldBlock)->length() : 0;
  accounted = static_cast<int64_t>(size_) + HeaderSize - oldLength;
}

void cmnMemMgr::AllocFunctorRealloc::heapCall() {
  uint32_t total = TotalLength(size, 0);
  result = total != 0 ? PalRealloc(reinterpret_cast<void *>(extra), total) : nullptr;
}

uint32_t cmnMemMgr::AlignmentOffset(uint32_t k) {
  uint32_t a = 1u << (k % 32);
  uint32_t multiple = (a + 7) & ~(a - 1);  // smallest multiple of a not below 8
  return multiple - HeaderSize;
}

// ---------------------------------------------------------------------------
// Entry points

cmnMemMgrBase *cmnMemMgr::GetActiveMgr() {
  if (ActiveSlot == PAL_TLS_NONE) return nullptr;
  DWORD saved = GetLastError();
  cmnMemMgrBase *mgr = static_cast<cmnMemMgrBase *>(PalTlsGetValue(ActiveSlot));
  SetLastError(saved);
  return mgr;
}

void *cmnMemMgr::Allocate(size_t size) { return Allocate(size, PoolDefault, UrgencyMustSucceed); }

void *cmnMemMgr::Allocate(size_t size, int pool, uint32_t urgency) {
  FallbackContext();
  if (cmnMemMgrBase *mgr = GetActiveMgr()) return mgr->allocate(size, pool, urgency);
  HeapSettingScope scope;
  uint32_t total = TotalLength(size, 0);
  void *heapBlock = total != 0 ? PalMalloc(total) : nullptr;
  if (heapBlock == nullptr) {
    throw cmnException(cmnErrOutOfMemory, "cmnMemMgr::Allocate", "Failed to allocate memory; sz: %p",
                       reinterpret_cast<void *>(size));
  }
  WriteHeader(heapBlock, 0, total, PoolUnmanaged);
  return CallerAddress(heapBlock, 0);
}

void *cmnMemMgr::AllocateZero(size_t size) {
  return AllocateZero(size, PoolDefault, UrgencyMustSucceed);
}

void *cmnMemMgr::AllocateZero(size_t size, int pool, uint32_t urgency) {
  FallbackContext();
  if (cmnMemMgrBase *mgr = GetActiveMgr()) return mgr->allocateZero(size, pool, urgency);
  HeapSettingScope scope;
  uint32_t total = TotalLength(size, 0);
  void *heapBlock = total != 0 ? PalCalloc(total) : nullptr;
  if (heapBlock == nullptr) {
    throw cmnException(cmnErrOutOfMemory, "cmnMemMgr::AllocateZero",
                       "Failed to allocate memory; sz: %p", reinterpret_cast<void *>(size));
  }
  WriteHeader(heapBlock, 0, total, PoolUnmanaged);
  return CallerAddress(heapBlock, 0);
}

void *cmnMemMgr::Reallocate(void *block, size_t size) {
  return Reallocate(block, size, PoolDefault, UrgencyMustSucceed);
}

void *cmnMemMgr::Reallocate(void *block, size_t size, int pool, uint32_t urgency) {
  Context *context = FallbackContext();
  if (cmnMemMgrBase *mgr = GetActiveMgr()) return mgr->reallocate(&block, size, pool, urgency);
  AllocFunctorRealloc functor(context, size, block);
  {
    HeapSettingScope scope;
    functor.heapCall();
    if (functor.result == nullptr) {
      // The old block stays valid.
      throw cmnException(cmnErrOutOfMemory, "cmnMemMgr::Reallocate",
                         "Failed to reallocate memory; sz: %p", reinterpret_cast<void *>(size));
    }
  }
  return functor.finish();
}

void cmnMemMgr::Free(void *block) {
  if (cmnMemMgrBase *mgr = GetActiveMgr()) {
    mgr->free(&block);
    return;
  }
  if (block == nullptr) return;
  HeapSettingScope scope;
  PalFree(HeaderOf(block));
}

void *cmnMemMgr::AlignedAllocate(size_t size, uint32_t k) {
  return AlignedAllocate(size, k, PoolDefault, UrgencyMustSucceed);
}

void *cmnMemMgr::AlignedAllocate(size_t size, uint32_t k, int pool, uint32_t urgency) {
  if (cmnMemMgrBase *mgr = GetActiveMgr()) return mgr->alignedAllocate(size, k, pool, urgency);
  HeapSettingScope scope;
  void *block = PalAlignedMalloc(size, k);
  if (block == nullptr) {
    throw cmnException(cmnErrOutOfMemory, "cmnMemMgr::AlignedAllocate",
                       "Failed to allocate memory; sz: %p, pool: %u",
                       reinterpret_cast<void *>(size), static_cast<uint32_t>(pool));
  }
  return block;
}

void *cmnMemMgr::AlignedAllocateZero(size_t size, uint32_t k) {
  return AlignedAllocateZero(size, k, PoolDefault, UrgencyMustSucceed);
}

void *cmnMemMgr::AlignedAllocateZero(size_t size, uint32_t k, int pool, uint32_t urgency) {
  if (cmnMemMgrBase *mgr = GetActiveMgr()) return mgr->alignedAllocateZero(size, k, pool, urgency);
  HeapSettingScope scope;
  void *block = PalAlignedCalloc(size, k);
  if (block == nullptr) {
    throw cmnException(cmnErrOutOfMemory, "cmnMemMgr::AlignedAllocateZero",
                       "Failed to allocate memory; sz: %p, pool: %u",
                       reinterpret_cast<void *>(size), static_cast<uint32_t>(pool));
  }
  return block;
}

void cmnMemMgr::AlignedFree(void *block) {
  if (cmnMemMgrBase *mgr = GetActiveMgr()) {
    mgr->alignedFree(block);
    return;
  }
  if (block == nullptr) return;
  HeapSettingScope scope;
  PalAlignedFree(block);
}

// ---------------------------------------------------------------------------
// Plain entry points

extern "C" {

void *CmnMemAllocate(size_t size) {
  try {
    return cmnMemMgr::Allocate(size);
  } catch (const cmnException &) {
    return nullptr;
  }
}

void *CmnMemAllocateZero(size_t size) {
  try {
    return cmnMemMgr::AllocateZero(size);
  } catch (const cmnException &) {
    return nullptr;
  }
}

void *CmnMemAlignedAllocate(size_t size, uint32_t k) {
  try {
    return cmnMemMgr::AlignedAllocate(size, k);
  } catch (const cmnException &) {
    return nullptr;
  }
}

void *CmnMemAlignedAllocateZero(size_t size, uint32_t k) {
  try {
    return cmnMemMgr::AlignedAllocateZero(size, k);
  } catch (const cmnException &) {
    return nullptr;
  }
}

void CmnMemFree(void *block) { cmnMemMgr::Free(block); }

void CmnMemAlignedFree(void *block) { cmnMemMgr::AlignedFree(block); }

void *CmnMemReallocate(void *block, size_t size) { return cmnMemMgr::Reallocate(block, size); }

}  // extern "C"
