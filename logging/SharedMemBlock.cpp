// A module's handle on one named shared block: a file mapping guarded by a
// named mutex.
#include "logging/SharedMemBlock.h"

#include <new>

#include "format/cmn_format.h"

namespace RVLogging {

namespace {
constexpr DWORD kBlockWaitMs = 50;

std::wstring FilePart(const wchar_t *path) {
  std::wstring full(path);
  size_t slash = full.find_last_of(L"\\/");
  return slash == std::wstring::npos ? full : full.substr(slash + 1);
}
}  // namespace

std::wstring OwnDllBaseName() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&OwnDllBaseName), &self))
    return std::wstring();
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  std::wstring name = FilePart(path);
  size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name;
}

CSharedMemBlock::CSharedMemBlock(const wchar_t *stem, DWORD size, const Kind &kind)
    : stem_(stem), size_(size), kind_(kind) {}

CSharedMemBlock::~CSharedMemBlock() {
  if (mutex_) CloseHandle(mutex_);
}

bool CSharedMemBlock::BuildNames() {
  if (mutex_) return true;
  wchar_t pid[32];
  CmnSnwprintf(pid, 32, L"[%ld]", long(GetCurrentProcessId()));
  std::wstring base = OwnDllBaseName() + pid + stem_;
  mutexName_ = base + L"Lock";
  mappingName_ = base + L"MappedFile";
  mutex_ = CreateMutexW(nullptr, FALSE, mutexName_.c_str());
  return mutex_ != nullptr;
}

// A timeout or an abandoned mutex is no lock.
bool CSharedMemBlock::Acquire() {
  DWORD wait = WaitForSingleObject(mutex_, kBlockWaitMs);
  if (wait == WAIT_ABANDONED) ReleaseMutex(mutex_);
  return wait == WAIT_OBJECT_0;
}

void *CSharedMemBlock::Open() {
  if (view_) return view_;
  if (!BuildNames() || !Acquire()) return nullptr;
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size_,
                                mappingName_.c_str());
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mapping_) {
    view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size_);
    if (!view_) {
      CloseHandle(mapping_);
      mapping_ = nullptr;
    }
  }
  if (view_) {
    if (!existed) kind_.construct(view_);
    ++kind_.base(view_)->userCount;
  }
  ReleaseMutex(mutex_);
  return view_;
}

void CSharedMemBlock::Close() {
  if (!view_ || !mutex_ || !Acquire()) return;
  locked_ = false;
  if (--kind_.base(view_)->userCount == 0) kind_.destroy(view_);
  UnmapViewOfFile(view_);
  view_ = nullptr;
  ReleaseMutex(mutex_);
  CloseHandle(mapping_);
  mapping_ = nullptr;
}

void *CSharedMemBlock::Lock() {
  if (!locked_) {
    if (!mutex_ || !Acquire()) return nullptr;
    locked_ = true;
  }
  return view_;
}

void CSharedMemBlock::Unlock() {
  if (!locked_) return;
  locked_ = false;
  ReleaseMutex(mutex_);
}

}  // namespace RVLogging
