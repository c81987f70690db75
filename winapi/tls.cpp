// Thread-local storage indices.
#include "winapi/tls.h"

#include <atomic>
#include <mutex>

#include "winapi/lasterror.h"

namespace {

constexpr DWORD kIndexCount = 1088;

std::mutex g_lock;
bool g_used[kIndexCount];
// Each allocation of an index starts a new generation, so values that a
// thread stored under an earlier owner of the index read as null.
std::atomic<uint32_t> g_generation[kIndexCount];

struct SlotValue {
  uint32_t generation;
  void *value;
};
thread_local SlotValue t_values[kIndexCount];

}  // namespace

extern "C" DWORD WINAPI TlsAlloc(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (DWORD index = 0; index < kIndexCount; ++index) {
    if (g_used[index]) continue;
    g_used[index] = true;
    g_generation[index].fetch_add(1);
    return index;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

extern "C" BOOL WINAPI TlsFree(DWORD index) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (index >= kIndexCount || !g_used[index]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_used[index] = false;
  g_generation[index].fetch_add(1);
  return TRUE;
}

extern "C" LPVOID WINAPI TlsGetValue(DWORD index) {
  if (index >= kIndexCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  const SlotValue &slot = t_values[index];
  if (slot.generation != g_generation[index].load(std::memory_order_relaxed)) return nullptr;
  return slot.value;
}

extern "C" BOOL WINAPI TlsSetValue(DWORD index, LPVOID value) {
  if (index >= kIndexCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_values[index] = {g_generation[index].load(std::memory_order_relaxed), value};
  return TRUE;
}
