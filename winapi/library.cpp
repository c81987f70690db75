// Libraries loaded by name, their exports, and module enumeration.
#include "winapi/library.h"

#include <cstring>
#include <memory>
#include <string>

#include "winapi/ansi.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"

namespace {

// Each known library is one static record; its address is its handle.
struct KnownLibrary {
  const wchar_t *name;
  const char *exportName;
  FARPROC function;
};

KnownLibrary g_libraries[] = {
    {L"kernel32.dll", "K32EnumProcessModules", reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&K32EnumProcessModules))},
    {L"psapi.dll", "EnumProcessModules", reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&EnumProcessModules))},
};

KnownLibrary *Known(HMODULE module) {
  for (KnownLibrary &library : g_libraries)
    if (reinterpret_cast<HMODULE>(&library) == module) return &library;
  return nullptr;
}

std::wstring Fold(std::wstring_view name) {
  std::wstring folded(name);
  for (wchar_t &c : folded)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
  return folded;
}

class ProcessObject : public winapi::KernelObject {};

bool IsCurrentProcess(HANDLE process) {
  if (process == GetCurrentProcess()) return true;
  return winapi::HandleGetAs<ProcessObject>(process) != nullptr;
}

}  // namespace

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winapi::SystemHeapScope heap;
  try {
    std::wstring name = Fold(fileName);
    if (name.find(L'.') == std::wstring::npos) name += L".dll";
    for (KnownLibrary &library : g_libraries)
      if (name == library.name) return reinterpret_cast<HMODULE>(&library);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winapi::SystemHeapScope heap;
  try {
    return LoadLibraryW(winapi::AnsiToWide(fileName).c_str());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
  KnownLibrary *library = Known(module);
  if (!library) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!procName || reinterpret_cast<ULONG_PTR>(procName) < 0x10000 ||
      strcmp(procName, library->exportName) != 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return library->function;
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module) {
  if (!Known(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

extern "C" HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId != GetCurrentProcessId()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winapi::SystemHeapScope heap;
  try {
    return winapi::HandleInsert(std::make_shared<ProcessObject>());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

extern "C" BOOL WINAPI K32EnumProcessModules(HANDLE process, HMODULE *modules, DWORD bytes,
                                             LPDWORD needed) {
  if (!IsCurrentProcess(process)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!needed || (bytes && !modules)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  winapi::SystemHeapScope heap;
  try {
    std::vector<HMODULE> list = winapi::LoadedModules();
    *needed = DWORD(list.size() * sizeof(HMODULE));
    size_t fits = bytes / sizeof(HMODULE);
    if (fits > list.size()) fits = list.size();
    if (fits) memcpy(modules, list.data(), fits * sizeof(HMODULE));
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

extern "C" BOOL WINAPI EnumProcessModules(HANDLE process, HMODULE *modules, DWORD bytes,
                                          LPDWORD needed) {
  return K32EnumProcessModules(process, modules, bytes, needed);
}
