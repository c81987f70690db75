// Kernel object handles of the stand-in layer: one process-wide table maps
// handle values to reference-counted objects, so a handle that is closed
// while another thread still uses its object stays safe, and a stale or
// foreign handle value is refused with ERROR_INVALID_HANDLE.
#pragma once
#include <memory>

#include "winapi/wintypes.h"

extern "C" {
BOOL WINAPI CloseHandle(HANDLE hObject);
}

namespace winapi {

// Base of every object a handle can name (files, mappings, tokens, ...).
// The object's destructor runs when the last handle is closed and the last
// user has let go of it; it does the object's closing work.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// An object that WaitForSingleObject can wait on (mutexes, processes ...).
// Wait returns WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED.
class WaitableObject : public KernelObject {
 public:
  virtual DWORD Wait(DWORD milliseconds) = 0;
};

// Enters the object in the table and returns its new handle; null with last
// error 8 when the table cannot grow.
HANDLE HandleInsert(std::shared_ptr<KernelObject> object);

// Sets last error 6 (ERROR_INVALID_HANDLE).
void HandleSetInvalid();

// The object a handle names, or null with last error 6.
std::shared_ptr<KernelObject> HandleGet(HANDLE handle);

// The object a handle names when it is of type T, else null with last error 6.
template <class T>
std::shared_ptr<T> HandleGetAs(HANDLE handle) {
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(HandleGet(handle));
  if (!typed) HandleSetInvalid();
  return typed;
}

// Removes the handle from the table (CloseHandle's work); false with last
// error 6 when it names nothing.
bool HandleRemove(HANDLE handle);

// Number of open handles (for tests that check nothing leaks).
size_t HandleCount();

// Allocations made inside the stand-in layer are the system's, not the
// module's: while one of these is alive on a thread, the platform layer's
// counted allocation functions neither count nor fail the thread's requests.
// The depth is kept here, below the platform layer, which asks it.
void SystemHeapEnter();
void SystemHeapLeave();
bool InSystemHeap();  // whether the calling thread is inside a scope

class SystemHeapScope {
 public:
  SystemHeapScope();
  ~SystemHeapScope();
  SystemHeapScope(const SystemHeapScope &) = delete;
  SystemHeapScope &operator=(const SystemHeapScope &) = delete;
};

// The one process-wide T of a stand-in, made on the system heap at first
// use and never destroyed, so that it outlives every static destructor
// that may still call the stand-ins.
template <class T>
T &SystemStatic() {
  static T *object = [] {
    SystemHeapScope heap;
    return new T;
  }();
  return *object;
}

}  // namespace winapi
