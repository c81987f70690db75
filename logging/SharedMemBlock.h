// A module's handle on one named shared block: a file mapping over the
// paging file guarded by a named mutex, both named after the DLL and the
// process, so that the modules one DLL holds in a process share it.
#pragma once
#include <new>
#include <string>

#include "logging/LogSettings.h"

namespace RVLogging {

class CSharedMemBlock {
 public:
  // How the object of a block is built in a fresh view, ended in place, and
  // where its user count lies.
  struct Kind {
    void (*construct)(void *view);
    void (*destroy)(void *view);
    CSharedMemBlockBase *(*base)(void *view);
  };
  template <class T>
  static const Kind &KindOf() {
    static const Kind kind = {
        [](void *view) { new (view) T(); },
        [](void *view) { static_cast<T *>(view)->~T(); },
        [](void *view) -> CSharedMemBlockBase * { return static_cast<T *>(view); }};
    return kind;
  }

  // stem names the block ("RegValues", "ExtMonitor").
  CSharedMemBlock(const wchar_t *stem, DWORD size, const Kind &kind);
  ~CSharedMemBlock();  // closes the mutex handle
  CSharedMemBlock(const CSharedMemBlock &) = delete;
  CSharedMemBlock &operator=(const CSharedMemBlock &) = delete;

  // The view (the object built when the mapping is new), or null when the
  // mutex was not obtained within 50 ms or the mapping failed.
  void *Open();
  // Drops this handle's use; the last user destroys the object.
  void Close();
  // The view under the mutex (50 ms at most), or null.
  void *Lock();
  void Unlock();

  void *View() const { return view_; }
  bool IsLocked() const { return locked_; }
  const std::wstring &MutexName() const { return mutexName_; }
  const std::wstring &MappingName() const { return mappingName_; }

 private:
  bool BuildNames();
  bool Acquire();

  bool locked_ = false;
  HANDLE mapping_ = nullptr;
  HANDLE mutex_ = nullptr;
  void *view_ = nullptr;
  const wchar_t *stem_;
  DWORD size_;
  const Kind &kind_;
  std::wstring mutexName_;
  std::wstring mappingName_;
};

// The file name without extension of the DLL holding this library.
std::wstring OwnDllBaseName();

}  // namespace RVLogging
