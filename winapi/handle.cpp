// Kernel object handles: one process-wide table of reference-counted objects.
#include "winapi/handle.h"

#include <mutex>
#include <unordered_map>

#include "winapi/lasterror.h"

namespace winapi {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Values are never handed out twice in a run, so a stale handle can not
  // name a later object. They stay clear of the pseudo handles (-1, -2).
  uintptr_t next = 0x1000;
};

HandleTable &Table() { return SystemStatic<HandleTable>(); }

thread_local int t_systemHeapDepth = 0;

}  // namespace

void SystemHeapEnter() { ++t_systemHeapDepth; }
void SystemHeapLeave() { --t_systemHeapDepth; }
bool InSystemHeap() { return t_systemHeapDepth != 0; }

SystemHeapScope::SystemHeapScope() { SystemHeapEnter(); }
SystemHeapScope::~SystemHeapScope() { SystemHeapLeave(); }

void HandleSetInvalid() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE HandleInsert(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SystemHeapScope heap;
  HandleTable &table = Table();
  try {
    std::lock_guard<std::mutex> guard(table.lock);
    uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::shared_ptr<KernelObject> HandleGet(HANDLE handle) {
  HandleTable &table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found != table.objects.end()) return found->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool HandleRemove(HANDLE handle) {
  SystemHeapScope heap;
  HandleTable &table = Table();
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    object = std::move(found->second);
    table.objects.erase(found);
  }
  // The object's closing work runs here, outside the table's lock, unless
  // another thread still holds it.
  object.reset();
  return true;
}

size_t HandleCount() {
  HandleTable &table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.objects.size();
}

}  // namespace winapi

extern "C" BOOL WINAPI CloseHandle(HANDLE object) {
  // The pseudo handles of the current process and thread close as no-ops.
  if (object == reinterpret_cast<HANDLE>(LONG_PTR(-1)) ||
      object == reinterpret_cast<HANDLE>(LONG_PTR(-2)))
    return TRUE;
  return winapi::HandleRemove(object) ? TRUE : FALSE;
}
