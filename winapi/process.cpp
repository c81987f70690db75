// Process and thread identity, module file names and the environment.
#include "winapi/process.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winapi/ansi.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"

extern "C" DWORD WINAPI GetCurrentThreadId(void) { return DWORD(syscall(SYS_gettid)); }
extern "C" DWORD WINAPI GetCurrentProcessId(void) { return DWORD(getpid()); }
extern "C" HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(LONG_PTR(-1)); }
extern "C" HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(LONG_PTR(-2)); }

namespace {

// A module handle is the address the module's image starts at, as on
// Windows; the main program's is its own start.
struct ModuleSearch {
  uintptr_t base;
  bool wantMain;
  bool found;
  std::string path;
};

// Where a module's image starts (its lowest loaded page), or 0.
uintptr_t ModuleStart(const struct dl_phdr_info *info) {
  uintptr_t lowest = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
      lowest = info->dlpi_phdr[i].p_vaddr;
  if (lowest == UINTPTR_MAX) return 0;
  return info->dlpi_addr + (lowest & ~uintptr_t(0xFFF));
}

int VisitModule(struct dl_phdr_info *info, size_t, void *data) {
  ModuleSearch *search = static_cast<ModuleSearch *>(data);
  uintptr_t start = ModuleStart(info);
  if (!start) return 0;
  bool isMain = !info->dlpi_name || !info->dlpi_name[0];
  if (search->wantMain ? isMain : start == search->base) {
    search->found = true;
    search->base = start;
    if (!isMain) search->path = info->dlpi_name;
    return 1;
  }
  return 0;
}

bool FindModule(HMODULE module, std::string &path) {
  ModuleSearch search{reinterpret_cast<uintptr_t>(module), module == nullptr, false, {}};
  dl_iterate_phdr(VisitModule, &search);
  if (!search.found) return false;
  if (search.path.empty()) {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return false;
    path.assign(buffer, size_t(n));
  } else {
    char *real = realpath(search.path.c_str(), nullptr);
    path = real ? real : search.path;
    free(real);
  }
  return true;
}

int CollectModule(struct dl_phdr_info *info, size_t, void *data) {
  uintptr_t start = ModuleStart(info);
  if (start) static_cast<std::vector<HMODULE> *>(data)->push_back(reinterpret_cast<HMODULE>(start));
  return 0;
}

HMODULE MainModule() {
  ModuleSearch search{0, true, false, {}};
  dl_iterate_phdr(VisitModule, &search);
  return reinterpret_cast<HMODULE>(search.base);
}

// The module's path in Windows form: this machine's path with "\" for "/".
bool ModuleFileName(HMODULE module, std::wstring &name) {
  std::string path;
  if (module == MainModule()) module = nullptr;
  if (!FindModule(module, path)) return false;
  for (char &c : path)
    if (c == '/') c = '\\';
  winapi::Utf8ToUtf16(path, name);
  return true;
}

// Hands the module's name out as Windows does: cut to the buffer,
// terminated, with the size and last error 122 when it does not fit.
template <class C>
DWORD CopyModuleName(const std::basic_string<C> &name, C *fileName, DWORD size) {
  if (size == 0 || !fileName) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (name.size() >= size) {
    memcpy(fileName, name.data(), (size - 1) * sizeof(C));
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(fileName, name.c_str(), (name.size() + 1) * sizeof(C));
  SetLastError(ERROR_SUCCESS);
  return DWORD(name.size());
}

// The name of a module, made wide or ANSI by convert, handed out; or 0
// with the last error.
template <class C, class Convert>
DWORD ModuleFileNameOut(HMODULE module, C *fileName, DWORD size, Convert convert) {
  winapi::SystemHeapScope heap;
  std::basic_string<C> name;
  try {
    std::wstring wide;
    if (!ModuleFileName(module, wide)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    name = convert(wide);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return CopyModuleName(name, fileName, size);
}

// The value of an environment variable as wide text, or false with the
// last error. The environment here is UTF-8.
bool EnvironmentValue(std::wstring_view name, std::wstring &value) {
  std::string key;
  if (!winapi::Utf16ToUtf8(name, key, true) || key.find('=') != std::string::npos) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  const char *text = getenv(key.c_str());
  if (!text) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  winapi::Utf8ToUtf16(text, value);
  return true;
}

// Hands out the value that lookup finds (false with the last error when
// there is none). An empty value is there all the same: 0 with last error 0.
template <class C, class Lookup>
DWORD EnvironmentOut(C *buffer, DWORD size, Lookup lookup) {
  winapi::SystemHeapScope heap;
  std::basic_string<C> value;
  try {
    if (!lookup(value)) return 0;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  DWORD n = winapi::CopyStringOut(std::basic_string_view<C>(value), buffer, size);
  if (n == 0) SetLastError(ERROR_SUCCESS);
  return n;
}

}  // namespace

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  return ModuleFileNameOut(module, fileName, size, [](std::wstring &wide) { return std::move(wide); });
}

extern "C" DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  return ModuleFileNameOut(module, fileName, size,
                           [](const std::wstring &wide) { return winapi::WideToAnsi(wide); });
}

extern "C" BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE *module) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info;
    if (!dladdr(reinterpret_cast<const void *>(moduleName), &info) || !info.dli_fbase) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
  }
  if (!moduleName) {
    *module = MainModule();
    return TRUE;
  }
  // Modules by name are not looked up here.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return FALSE;
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, moduleName, &module);
  return module;
}

extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return EnvironmentOut(buffer, size,
                        [&](std::wstring &value) { return EnvironmentValue(name, value); });
}

// The ANSI form is the wide one's in ANSI bytes, as on Windows, where the
// environment is wide text.
extern "C" DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return EnvironmentOut(buffer, size, [&](std::string &value) {
    std::wstring wide;
    if (!EnvironmentValue(winapi::AnsiToWide(name), wide)) return false;
    value = winapi::WideToAnsi(wide);
    return true;
  });
}

std::vector<HMODULE> winapi::LoadedModules() {
  std::vector<HMODULE> modules;
  dl_iterate_phdr(CollectModule, &modules);
  return modules;
}
