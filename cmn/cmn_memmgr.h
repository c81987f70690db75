// Allocation entry points of the common library.
//
// Every string, buffer and table allocation of the common and XML libraries
// goes through cmnMemMgr::Allocate, Reallocate and Free. Each entry point
// asks whether the calling thread has an active memory manager; with one it
// hands the request to it, without one it serves the request from the
// platform layer's counted heap. Every block made by Allocate, AllocateZero
// and Reallocate carries an 8-byte header in front of the caller's address:
//
//   word 0: bits 0-1 pool (3 = unmanaged), bits 2-31 total length of the
//           heap block from the header's start (size + offset + 8)
//   word 1: alignment offset (bytes between the heap block and the header)
//
// so a block holds less than 1 GiB. Failures throw cmnException code 8; the
// short forms never return null.
//
// The manager itself (pools, urgencies, reclaim, managed blocks) is built on
// this class: it derives the operations of cmnMemMgrBase (what the entry
// points hand a request to) and makes itself a thread's active manager
// through the process-wide slot cmnMemMgr::ActiveSlot. The entry points
// reach a manager only through that interface, so nothing here binds the
// manager's code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cmn/cmn_memblk_mgr.h"
#include "winapi/wintypes.h"

// The manager's side of the entry points (each returns the caller's
// address, or null below urgency 0x4FF when nothing could be had).
class cmnMemMgrBase {
 public:
  virtual ~cmnMemMgrBase() {}
  virtual void *allocate(size_t size, int pool, uint32_t urgency) = 0;
  virtual void *allocateZero(size_t size, int pool, uint32_t urgency) = 0;
  virtual void *alignedAllocate(size_t size, uint32_t k, int pool, uint32_t urgency) = 0;
  virtual void *alignedAllocateZero(size_t size, uint32_t k, int pool, uint32_t urgency) = 0;
  // Stores null in *block and returns null when the manager produced
  // nothing.
  virtual void *reallocate(void **block, size_t size, int pool, uint32_t urgency) = 0;
  virtual void free(void **block) = 0;
  virtual void alignedFree(void *block) = 0;
};

class cmnMemMgr : public cmnMemMgrBase {
 public:
  static constexpr uint32_t UrgencyMustSucceed = 0x4FF;
  static constexpr int PoolDefault = -1;
  static constexpr uint32_t PoolUnmanaged = 3;
  static constexpr uint32_t HeaderSize = 8;
  // Largest total length a header can record (30 bits).
  static constexpr uint32_t MaxBlockLength = 0x3FFFFFFF;

  struct Header {
    uint32_t word0;  // (total length << 2) | pool
    uint32_t offset;
    uint32_t pool() const { return word0 & 3; }
    uint32_t length() const { return word0 >> 2; }
  };

  // The header in front of a caller's address.
  static Header *HeaderOf(void *block) {
    return reinterpret_cast<Header *>(static_cast<unsigned char *>(block) - HeaderSize);
  }

  // A request's limits and default pool.
  class Context {
   public:
    // Pool limits of 0 mean the arena limit.
    Context(uint32_t defaultPool, uint32_t arenaLimit, uint32_t poolLimit0,
            uint32_t poolLimit1, uint32_t poolLimit2);
    // The manager's arena size and pool limits (cmn_memmgr_pools.cpp).
    Context(const cmnMemMgr *mgr, uint32_t defaultPool, uint32_t startUrgency);
    virtual ~Context();
    uint32_t poolLimit(int pool) const;
    // The start urgency is at most 0x4FF and the arena limit within the
    // manager's arena.
    bool isValid(const cmnMemMgr *mgr) const;

    uint32_t defaultPool;
    uint32_t arenaLimit;
    uint32_t poolLimits[3];
    uint32_t startUrgency;
  };

  // One heap request on its way into the manager's allocation step.
  class AllocFunctor {
   public:
    AllocFunctor(Context *context, int pool, size_t size, uint32_t offset);
    virtual ~AllocFunctor();
    // The heap call; stores the heap block in result (null on failure).
    virtual void heapCall();
    // Writes the header at result + offset and returns the caller's
    // address (result + offset + 8).
    void *finish();

    Context *context;
    uint32_t pool;
    size_t size;
    uint32_t offset;
    int64_t accounted;  // what the request adds to the pool and arena counters
    void *result;
    uintptr_t extra;  // alignment exponent, or the old header for a resize
  };
  class AllocFunctorZero : public AllocFunctor {
   public:
    using AllocFunctor::AllocFunctor;
    void heapCall() override;
  };
  class AllocFunctorAligned : public AllocFunctor {
   public:
    AllocFunctorAligned(Context *context, int pool, size_t size, uint32_t k);
    void heapCall() override;
  };
  class AllocFunctorAlignedZero : public AllocFunctorAligned {
   public:
    using AllocFunctorAligned::AllocFunctorAligned;
    void heapCall() override;
  };
  class AllocFunctorRealloc : public AllocFunctor {
   public:
    // oldBlock is the caller's address of the block to resize, or null.
    AllocFunctorRealloc(Context *context, size_t size, void *oldBlock);
    void heapCall() override;
  };

  // For alignment 2^k: the smallest multiple of 2^k not below 8, less 8.
  static uint32_t AlignmentOffset(uint32_t k);

  // Entry points. The short forms use the default pool and urgency 0x4FF.
  static void *Allocate(size_t size);
  static void *Allocate(size_t size, int pool, uint32_t urgency);
  static void *AllocateZero(size_t size);
  static void *AllocateZero(size_t size, int pool, uint32_t urgency);
  static void *Reallocate(void *block, size_t size);
  static void *Reallocate(void *block, size_t size, int pool, uint32_t urgency);
  static void Free(void *block);
  static void *AlignedAllocate(size_t size, uint32_t k);
  static void *AlignedAllocate(size_t size, uint32_t k, int pool, uint32_t urgency);
  static void *AlignedAllocateZero(size_t size, uint32_t k);
  static void *AlignedAllocateZero(size_t size, uint32_t k, int pool, uint32_t urgency);
  static void AlignedFree(void *block);

  // The calling thread's active manager, or null.
  static cmnMemMgrBase *GetActiveMgr();
  // Process-wide thread-local slot of the active manager; PAL_TLS_NONE
  // until the first manager allocates it.
  static DWORD ActiveSlot;

  // ---- The manager (pools, urgencies, reclaim); cmn_memmgr_pools.cpp ----
  static constexpr uint32_t UrgencyRangeSevere = 0x300;
  static constexpr uint32_t UrgencyMax = 0xFFF;
  static constexpr int PoolArena = 4;
  static constexpr int PoolHeap = 5;
  static constexpr uint32_t PoolOvercommitPermitted = 1;
  static constexpr uint32_t PoolOvercommitted = 2;
  static constexpr uint32_t CallbackSlots = 16;

  // Reclaim callback: 0 done at this level, 1 failed, 2 gave memory back.
  typedef int (*ReclaimCallback)(int32_t level, int pool, uint32_t bytes, void *context);
  // Notifier: code 2 before an out-of-memory exception, 1 when a manager
  // goes with arena bytes still in use.
  typedef void *(*Notifier)(uint32_t code, void *data);

  class Stats {
   public:
    Stats() { reset(); }
    void reset();
    void add(const Stats &other);
    void report(uint32_t arenaSize) const;

    uint32_t reclaims;
    uint32_t nestedReclaims;
    uint32_t deepestNesting;
    uint32_t worstDisparity;
    uint32_t worstSerial;
    uint32_t worstHeapBytes;
  };

  struct PoolRecord {
    uint32_t flags;
    uint32_t limit;
    uint32_t used;
  };
  struct CallbackSlot {
    ReclaimCallback function;
    void *context;
    const char *name;
    uint32_t lowest;
    uint32_t highest;
  };

  // Pool limits of 0 mean the arena size. The new manager becomes the
  // calling thread's active manager.
  cmnMemMgr(uint32_t arenaSize, uint32_t poolLimit0, uint32_t poolLimit1, uint32_t poolLimit2,
            bool swap);
  // Inline, so the class's type information exists wherever a manager is
  // made (the sanitizer's type checks refer to it) and the entry points
  // bind none of the manager's code.
  ~cmnMemMgr() override { _destroy(); }

  void *allocate(size_t size, int pool, uint32_t urgency) override {
    return _allocate(size, pool, urgency, 0);
  }
  void *allocateZero(size_t size, int pool, uint32_t urgency) override {
    return _allocate(size, pool, urgency, 1);
  }
  void *alignedAllocate(size_t size, uint32_t k, int pool, uint32_t urgency) override {
    return _alignedAllocate(size, k, pool, urgency, false);
  }
  void *alignedAllocateZero(size_t size, uint32_t k, int pool, uint32_t urgency) override {
    return _alignedAllocate(size, k, pool, urgency, true);
  }
  void *reallocate(void **block, size_t size, int pool, uint32_t urgency) override {
    return _reallocate(block, size, pool, urgency);
  }
  void free(void **block) override { _free(block, false); }
  void alignedFree(void *block) override { _free(&block, true); }

  static void SetActiveMgr(cmnMemMgr *mgr);
  void setActive(bool on);
  void callbackRegister(ReclaimCallback function, void *context, const char *name,
                        uint32_t lowest, uint32_t highest);
  void callbackDeregister(ReclaimCallback function, void *context);
  void allocation(AllocFunctor &functor, uint32_t urgency);
  bool reclaim(uint32_t bytes, int pool, uint32_t start, uint32_t urgency);
  bool reclaimAll();
  void *notify(uint32_t code);
  void setNotifier(Notifier function, void *data);
  static void *dumpOnNotify(uint32_t code, void *manager);
  // The thread's context and statistics, or the manager's own.
  Context *context();
  Stats *stats();

  cmnMem::Blk::Mgr blockMgr;
  uint32_t arenaSize;
  uint32_t arenaUsed;
  uint32_t arenaPeak;
  PoolRecord pools[3];
  CallbackSlot callbacks[CallbackSlots];
  uint32_t callbackCount;
  DWORD statsSlot;
  Stats ownStats;
  uint32_t reclaimDepth;
  uint32_t reclaimSerial;
  uint32_t reclaimLevel;
  uint32_t callbackHighest;
  DWORD contextSlot;
  Context defaultContext;
  Notifier notifier;
  void *notifierData;

 protected:
  // The heap setting swapped to 0 around a heap call (see cmn_memmgr.cpp).
  class HeapSettingScope {
   public:
    HeapSettingScope();
    ~HeapSettingScope();
    HeapSettingScope(const HeapSettingScope &) = delete;
    HeapSettingScope &operator=(const HeapSettingScope &) = delete;

   private:
    DWORD saved_;
  };

 private:
  void _destroy();
  void _releaseSlots();
  void _report();
  void *_allocate(size_t size, int pool, uint32_t urgency, int zero);
  void *_alignedAllocate(size_t size, uint32_t k, int pool, uint32_t urgency, bool zero);
  void *_reallocate(void **block, size_t size, int pool, uint32_t urgency);
  void _free(void **block, bool aligned);
  void _account(uint32_t pool, int64_t bytes);
  [[noreturn]] void _outOfMemory(const char *format, ...);
};

// Plain entry points (default pool, urgency 0x4FF). The four allocating
// ones return null instead of throwing; CmnMemReallocate lets the exception
// pass.
extern "C" {
void *CmnMemAllocate(size_t size);
void *CmnMemAllocateZero(size_t size);
void *CmnMemAlignedAllocate(size_t size, uint32_t k);
void *CmnMemAlignedAllocateZero(size_t size, uint32_t k);
void CmnMemFree(void *block);
void CmnMemAlignedFree(void *block);
void *CmnMemReallocate(void *block, size_t size);
}
