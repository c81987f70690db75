// Interlocked operations and critical sections.
#include "winapi/sync.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION),
              "the critical section record holds a mutex");

namespace {

pthread_mutex_t *MutexOf(LPCRITICAL_SECTION cs) {
  return reinterpret_cast<pthread_mutex_t *>(cs->Opaque);
}

}  // namespace

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(MutexOf(cs), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

extern "C" BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}

extern "C" BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_destroy(MutexOf(cs));
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_lock(MutexOf(cs));
}

extern "C" BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return pthread_mutex_trylock(MutexOf(cs)) == 0 ? TRUE : FALSE;
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_unlock(MutexOf(cs));
}

extern "C" void WINAPI Sleep(DWORD milliseconds) {
  struct timespec span = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&span, &span) != 0) {
  }
}

// ---------------------------------------------------------------------------
// Mutexes.

#define ERROR_NOT_OWNER 288L

namespace {

class MutexObject;

// Mutexes a thread holds, so that its end can abandon them.
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexObject>> held;
  ~OwnedMutexes();
};
thread_local OwnedMutexes t_owned;
// Set once the list has ended: on the main thread the thread's own objects
// end before the static ones, whose destructors may still take and release
// mutexes (a plain flag outlives the list).
thread_local bool t_ownedGone = false;

class MutexObject : public winapi::WaitableObject,
                    public std::enable_shared_from_this<MutexObject> {
 public:
  DWORD Wait(DWORD milliseconds) override {
    DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> guard(lock_);
    if (count_ > 0 && owner_ == self) {
      ++count_;
      return WAIT_OBJECT_0;
    }
    auto free = [this] { return count_ == 0; };
    if (milliseconds == INFINITE) {
      released_.wait(guard, free);
    } else if (!released_.wait_for(guard, std::chrono::milliseconds(milliseconds), free)) {
      return WAIT_TIMEOUT;
    }
    Take(self);
    if (abandoned_) {
      abandoned_ = false;
      return WAIT_ABANDONED;
    }
    return WAIT_OBJECT_0;
  }

  void TakeInitially() {
    std::lock_guard<std::mutex> guard(lock_);
    Take(GetCurrentThreadId());
  }

  bool Release() {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ == 0 || owner_ != GetCurrentThreadId()) return false;
    if (--count_ == 0) {
      owner_ = 0;
      Forget();
      released_.notify_one();
    }
    return true;
  }

  void Abandon(DWORD thread) {
    std::lock_guard<std::mutex> guard(lock_);
    if (count_ > 0 && owner_ == thread) {
      count_ = 0;
      owner_ = 0;
      abandoned_ = true;
      released_.notify_one();
    }
  }

 private:
  void Take(DWORD self) {
    owner_ = self;
    count_ = 1;
    if (t_ownedGone) return;
    winapi::SystemHeapScope heap;
    try {
      t_owned.held.push_back(weak_from_this());
    } catch (...) {
    }
  }
  void Forget() {
    if (t_ownedGone) return;
    auto &held = t_owned.held;
    held.erase(std::remove_if(held.begin(), held.end(),
                              [this](const std::weak_ptr<MutexObject> &w) {
                                auto p = w.lock();
                                return !p || p.get() == this;
                              }),
               held.end());
  }

  std::mutex lock_;
  std::condition_variable released_;
  DWORD owner_ = 0;
  int count_ = 0;
  bool abandoned_ = false;
};

OwnedMutexes::~OwnedMutexes() {
  DWORD self = GetCurrentThreadId();
  for (auto &weak : held)
    if (auto mutex = weak.lock()) mutex->Abandon(self);
  t_ownedGone = true;
}

struct MutexNames {
  std::mutex lock;
  std::map<std::wstring, std::weak_ptr<MutexObject>> byName;
};
MutexNames &Names() { return winapi::SystemStatic<MutexNames>(); }

std::wstring FoldName(LPCWSTR name) {
  std::wstring folded;
  for (; *name; ++name) folded += (*name >= L'A' && *name <= L'Z') ? *name + 32 : *name;
  return folded;
}

}  // namespace

extern "C" HANDLE WINAPI CreateMutexW(struct _SECURITY_ATTRIBUTES *, BOOL initialOwner,
                                      LPCWSTR name) {
  winapi::SystemHeapScope heap;
  try {
    std::shared_ptr<MutexObject> mutex;
    bool existed = false;
    if (name && *name) {
      MutexNames &names = Names();
      std::lock_guard<std::mutex> guard(names.lock);
      auto &slot = names.byName[FoldName(name)];
      mutex = slot.lock();
      existed = bool(mutex);
      if (!mutex) {
        mutex = std::make_shared<MutexObject>();
        slot = mutex;
      }
    } else {
      mutex = std::make_shared<MutexObject>();
    }
    // Windows ignores the initial-owner request for an existing mutex.
    if (initialOwner && !existed) mutex->TakeInitially();
    HANDLE handle = winapi::HandleInsert(mutex);
    if (handle) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

extern "C" HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winapi::SystemHeapScope heap;
  try {
    std::shared_ptr<MutexObject> mutex;
    {
      MutexNames &names = Names();
      std::lock_guard<std::mutex> guard(names.lock);
      auto found = names.byName.find(FoldName(name));
      if (found != names.byName.end()) mutex = found->second.lock();
    }
    if (!mutex) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return winapi::HandleInsert(mutex);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE handle) {
  auto mutex = winapi::HandleGetAs<MutexObject>(handle);
  if (!mutex) return FALSE;
  if (!mutex->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = winapi::HandleGetAs<winapi::WaitableObject>(handle);
  if (!object) return WAIT_FAILED;
  try {
    return object->Wait(milliseconds);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WAIT_FAILED;
  }
}
