// Counted allocation, the global operators new and delete, the thread-local
// slot table and the not-supported stub.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pal/pal.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/tls.h"

namespace {

std::atomic<uint32_t> g_allocCount{0};
std::atomic<uint32_t> g_failAt{0};
std::atomic<PalFreeObserver> g_freeObserver{nullptr};

// Shows a block the module gives back to the free observer, if one is set.
inline void ObserveFree(void *block) {
  PalFreeObserver observer = g_freeObserver.load(std::memory_order_relaxed);
  if (observer != nullptr && block != nullptr && !winapi::InSystemHeap())
    observer(block, malloc_usable_size(block));
}

// While a free observer is set, a new block is zeroed over its usable size:
// the heap hands out memory with an earlier owner's bytes in it, and the
// observer must not take them for the module's.
inline void *FreshBlock(void *block) {
  if (block != nullptr && g_freeObserver.load(std::memory_order_relaxed) != nullptr &&
      !winapi::InSystemHeap())
    memset(block, 0, malloc_usable_size(block));
  return block;
}

// Counts the request; false when it is the one the fail-at hook names.
inline bool CountRequest() {
  if (winapi::InSystemHeap()) return true;
  uint32_t number = g_allocCount.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t failAt = g_failAt.load(std::memory_order_relaxed);
  if (failAt != 0 && failAt == number) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

// The native runtime's bad_alloc says "bad allocation"; callers show it.
class PalBadAlloc : public std::bad_alloc {
 public:
  const char *what() const noexcept override { return "bad allocation"; }
};

[[noreturn]] void ThrowBadAlloc() {
  // The runtime asks the platform for a new-handler; this layer has none.
  PalNotSupported();
  throw PalBadAlloc();
}

uint32_t AlignmentShift(size_t alignment) {
  uint32_t k = 0;
  while (k < 31 && (size_t(1) << k) < alignment) ++k;
  return k;
}

}  // namespace

void *PalMalloc(size_t size) {
  if (!CountRequest()) return nullptr;
  void *block = FreshBlock(malloc(size));
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void *PalCalloc(size_t size) {
  if (!CountRequest()) return nullptr;
  void *block = FreshBlock(calloc(1, size));
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

void *PalRealloc(void *block, size_t size) {
  if (!CountRequest()) return nullptr;
  // A size of 0 would free the block and return null, which a caller cannot
  // tell from a failure that left the block valid; keep a minimal block.
  if (!size) size = 1;
  if (block && g_freeObserver.load(std::memory_order_relaxed) != nullptr) {
    // The observer sees the old block too: always moved.
    void *moved = FreshBlock(malloc(size));
    if (!moved) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    size_t old = malloc_usable_size(block);
    memcpy(moved, block, old < size ? old : size);
    PalFree(block);
    return moved;
  }
  void *grown = realloc(block, size);
  if (!grown) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return grown;
}

void PalFree(void *block) {
  ObserveFree(block);
  free(block);
}

void *PalAlignedMalloc(size_t size, uint32_t k) {
  if (!CountRequest()) return nullptr;
  size_t alignment = size_t(1) << (k % 32);
  if (size > SIZE_MAX - 4 - alignment) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  unsigned char *raw = static_cast<unsigned char *>(FreshBlock(malloc(size + 4 + alignment)));
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + 4;
  uintptr_t aligned = (start + alignment) & ~uintptr_t(alignment - 1);
  uint32_t distance = uint32_t(aligned - reinterpret_cast<uintptr_t>(raw));
  unsigned char *block = raw + distance;
  memcpy(block - 4, &distance, 4);
  return block;
}

void *PalAlignedCalloc(size_t size, uint32_t k) {
  void *block = PalAlignedMalloc(size, k);
  if (block) memset(block, 0, size);
  return block;
}

void PalAlignedFree(void *block) {
  if (!block) return;
  unsigned char *p = static_cast<unsigned char *>(block);
  uint32_t distance;
  memcpy(&distance, p - 4, 4);
  ObserveFree(p - distance);
  free(p - distance);
}

uint32_t PalSetAllocFailAt(uint32_t n) {
  g_failAt.store(n, std::memory_order_relaxed);
  return n;
}

PalFreeObserver PalSetFreeObserver(PalFreeObserver observer) {
  return g_freeObserver.exchange(observer);
}

uint32_t PalGetAllocCount(void) { return g_allocCount.load(std::memory_order_relaxed) + 1; }

// The stand-in layer keeps the depth, so its own scopes and the host's
// calls here are one count.
void PalSystemHeapEnter(void) { winapi::SystemHeapEnter(); }
void PalSystemHeapLeave(void) { winapi::SystemHeapLeave(); }

DWORD PalNotSupported(void) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

// ---------------------------------------------------------------------------
// Global operators.

void *operator new(size_t size) {
  void *block = PalMalloc(size);
  if (!block) ThrowBadAlloc();
  return block;
}
void *operator new[](size_t size) {
  void *block = PalMalloc(size);
  if (!block) ThrowBadAlloc();
  return block;
}
void *operator new(size_t size, const std::nothrow_t &) noexcept { return PalMalloc(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return PalMalloc(size); }
void operator delete(void *block) noexcept { PalFree(block); }
void operator delete[](void *block) noexcept { PalFree(block); }
void operator delete(void *block, size_t) noexcept { PalFree(block); }
void operator delete[](void *block, size_t) noexcept { PalFree(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { PalFree(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { PalFree(block); }

// Over-aligned types take aligned blocks, released by the aligned forms.
void *operator new(size_t size, std::align_val_t alignment) {
  void *block = PalAlignedMalloc(size, AlignmentShift(size_t(alignment)));
  if (!block) ThrowBadAlloc();
  return block;
}
void *operator new[](size_t size, std::align_val_t alignment) {
  void *block = PalAlignedMalloc(size, AlignmentShift(size_t(alignment)));
  if (!block) ThrowBadAlloc();
  return block;
}
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return PalAlignedMalloc(size, AlignmentShift(size_t(alignment)));
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return PalAlignedMalloc(size, AlignmentShift(size_t(alignment)));
}
void operator delete(void *block, std::align_val_t) noexcept { PalAlignedFree(block); }
void operator delete[](void *block, std::align_val_t) noexcept { PalAlignedFree(block); }
void operator delete(void *block, size_t, std::align_val_t) noexcept { PalAlignedFree(block); }
void operator delete[](void *block, size_t, std::align_val_t) noexcept { PalAlignedFree(block); }
void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept {
  PalAlignedFree(block);
}
void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept {
  PalAlignedFree(block);
}

// ---------------------------------------------------------------------------
// Thread-local slots.

namespace {

struct SlotEntry {
  DWORD index;     // TLS index; 0xFFFFFFFF when free
  DWORD *owner;    // the caller's slot variable
  bool inUse;      // kept apart from the index: TlsAlloc may hand out index 0
};

SlotEntry g_slots[PAL_TLS_SLOTS];
CRITICAL_SECTION g_slotLock;
bool g_slotGuard = false;

class SlotGuard {
 public:
  SlotGuard() : locked_(g_slotGuard) {
    if (locked_) EnterCriticalSection(&g_slotLock);
  }
  ~SlotGuard() {
    if (locked_) LeaveCriticalSection(&g_slotLock);
  }

 private:
  bool locked_;
};

}  // namespace

DWORD PalTlsAlloc(DWORD *slotVariable) {
  if (!slotVariable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  SlotGuard guard;
  DWORD current = *slotVariable;
  if (current < PAL_TLS_SLOTS && g_slots[current].inUse) return 0;
  for (DWORD slot = 0; slot < PAL_TLS_SLOTS; ++slot) {
    if (g_slots[slot].inUse) continue;
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    g_slots[slot] = {index, slotVariable, true};
    *slotVariable = slot;
    return 0;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return ERROR_NOT_ENOUGH_MEMORY;
}

DWORD PalTlsFree(DWORD slot) {
  if (slot >= PAL_TLS_SLOTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  SlotGuard guard;
  SlotEntry &entry = g_slots[slot];
  if (!entry.inUse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  DWORD error = TlsFree(entry.index) ? 0 : GetLastError();
  if (entry.owner) *entry.owner = PAL_TLS_NONE;
  entry = {PAL_TLS_NONE, nullptr, false};
  SetLastError(error);
  return error;
}

void *PalTlsGetValue(DWORD slot) {
  if (slot >= PAL_TLS_SLOTS || !g_slots[slot].inUse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return TlsGetValue(g_slots[slot].index);
}

DWORD PalTlsSetValue(DWORD slot, void *value) {
  if (slot >= PAL_TLS_SLOTS || !g_slots[slot].inUse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  return TlsSetValue(g_slots[slot].index, value) ? 0 : GetLastError();
}

void PalTlsInitialize(void) {
  InitializeCriticalSection(&g_slotLock);
  g_slotGuard = true;
  for (SlotEntry &entry : g_slots) entry = {PAL_TLS_NONE, nullptr, false};
}

void PalTlsFreeAll(void) {
  for (int slot = PAL_TLS_SLOTS - 1; slot >= 0; --slot) {
    SlotEntry &entry = g_slots[slot];
    if (entry.owner) {
      TlsFree(entry.index);
      *entry.owner = PAL_TLS_NONE;
    }
    entry = {PAL_TLS_NONE, nullptr, false};
  }
  if (g_slotGuard) {
    g_slotGuard = false;
    DeleteCriticalSection(&g_slotLock);
  }
}
