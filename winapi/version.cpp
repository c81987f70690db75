// Operating-system version.
#include "winapi/version.h"

#include <cstring>
#include <mutex>

#include "winapi/lasterror.h"

namespace {

struct OsVersion {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  BYTE productType = VER_NT_WORKSTATION;
  bool fail = false;
};

std::mutex g_lock;
OsVersion g_version;

}  // namespace

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  OsVersion v;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    v = g_version;
  }
  if (v.fail) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  std::memset(info, 0, size);
  info->dwOSVersionInfoSize = size;
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == sizeof(OSVERSIONINFOEXW))
    reinterpret_cast<LPOSVERSIONINFOEXW>(info)->wProductType = v.productType;
  return TRUE;
}

namespace winconfig {

void SetOsVersion(DWORD major, DWORD minor, DWORD build, BYTE productType, bool fail) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_version = OsVersion{major, minor, build, productType, fail};
}

void ClearOsVersion() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_version = OsVersion();
}

}  // namespace winconfig

// ---------------------------------------------------------------------------
// File version information.

#include <cwchar>
#include <map>
#include <string>

#include "winapi/ansi.h"
#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/process.h"

// The module's build identity, present only when the module itself is
// linked (tests link the components without it).
extern "C" const char rix_module_version[] __attribute__((weak));

namespace {

// The weak symbol's address, hidden from the optimiser, which takes an
// array's address for never null.
const char *ModuleVersionText() {
  const char *text = rix_module_version;
  __asm__("" : "+r"(text));
  return text;
}

const char kBlockMagic[4] = {'R', 'X', 'V', 'I'};
const wchar_t *const kStringNames[] = {L"FileVersion", L"ProductVersion", L"ProductName",
                                       L"CompanyName"};
constexpr size_t kStringCount = sizeof(kStringNames) / sizeof(kStringNames[0]);
constexpr size_t kValueChars = 64;

// The block: this header, then each string's value in the order of
// kStringNames, kValueChars characters each.
struct VersionBlock {
  char magic[4];
  DWORD size;
  VS_FIXEDFILEINFO fixed;
  DWORD translation;  // language in the low word, code page in the high word
  wchar_t values[kStringCount][kValueChars];
};

std::wstring FoldPath(std::wstring_view name) {
  std::wstring folded(name);
  for (wchar_t &c : folded) {
    if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
    if (c == L'/') c = L'\\';
  }
  return folded;
}

std::map<std::wstring, std::wstring> &TestVersions() {
  return winapi::SystemStatic<std::map<std::wstring, std::wstring>>();
}

// The path of the module holding this code.
std::wstring OwnModulePath() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&OwnModulePath), &self))
    return {};
  wchar_t path[1024];
  DWORD n = GetModuleFileNameW(self, path, 1024);
  if (n == 0 || n >= 1024) return {};
  return std::wstring(path, n);
}

// The version text of a file, or false when it carries none.
bool VersionOf(LPCWSTR fileName, std::wstring &version) {
  std::wstring folded = FoldPath(fileName);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto &tests = TestVersions();
    auto found = tests.find(folded);
    if (found != tests.end()) {
      version = found->second;
      return true;
    }
  }
  const char *own = ModuleVersionText();
  if (own && folded == FoldPath(OwnModulePath())) {
    version = winapi::AnsiToWide(own);
    return true;
  }
  return false;
}

void FillBlock(VersionBlock &block, const std::wstring &version) {
  memset(&block, 0, sizeof(block));
  memcpy(block.magic, kBlockMagic, 4);
  block.size = sizeof(block);
  unsigned part[4] = {0, 0, 0, 0};
  swscanf(version.c_str(), L"%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
  block.fixed.dwSignature = 0xFEEF04BD;
  block.fixed.dwStrucVersion = 0x00010000;
  block.fixed.dwFileVersionMS = (part[0] << 16) | (part[1] & 0xFFFF);
  block.fixed.dwFileVersionLS = (part[2] << 16) | (part[3] & 0xFFFF);
  block.fixed.dwProductVersionMS = block.fixed.dwFileVersionMS;
  block.fixed.dwProductVersionLS = block.fixed.dwFileVersionLS;
  block.fixed.dwFileFlagsMask = 0x3F;
  block.fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  block.fixed.dwFileType = 2;         // VFT_DLL
  block.translation = 0x04B00409;
  const std::wstring values[kStringCount] = {version, version, L"rix", L""};
  for (size_t i = 0; i < kStringCount; ++i)
    wcsncpy(block.values[i], values[i].c_str(), kValueChars - 1);
}

bool FileExists(LPCWSTR fileName) {
  return GetFileAttributesW(fileName) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

extern "C" DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle) *handle = 0;
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  winapi::SystemHeapScope heap;
  try {
    std::wstring version;
    if (VersionOf(fileName, version)) return sizeof(VersionBlock);
    SetLastError(FileExists(fileName) ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_FILE_NOT_FOUND);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return 0;
}

extern "C" BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID data) {
  if (!fileName || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  winapi::SystemHeapScope heap;
  try {
    std::wstring version;
    if (!VersionOf(fileName, version)) {
      SetLastError(FileExists(fileName) ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    if (size < sizeof(VersionBlock)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    FillBlock(*static_cast<VersionBlock *>(data), version);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

extern "C" BOOL WINAPI VerQueryValueW(LPCVOID data, LPCWSTR subBlock, LPVOID *buffer,
                                      UINT *length) {
  if (!data || !subBlock || !buffer || !length) return FALSE;
  auto *block = static_cast<VersionBlock *>(const_cast<void *>(data));
  if (memcmp(block->magic, kBlockMagic, 4) != 0) return FALSE;
  std::wstring name = FoldPath(subBlock);
  if (name == L"\\") {
    *buffer = &block->fixed;
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (name == L"\\varfileinfo\\translation") {
    *buffer = &block->translation;
    *length = sizeof(DWORD);
    return TRUE;
  }
  const std::wstring prefix = L"\\stringfileinfo\\040904b0\\";
  if (name.compare(0, prefix.size(), prefix) != 0) return FALSE;
  for (size_t i = 0; i < kStringCount; ++i) {
    if (name.substr(prefix.size()) == FoldPath(kStringNames[i]) && block->values[i][0]) {
      *buffer = block->values[i];
      *length = UINT(wcslen(block->values[i]) + 1);
      return TRUE;
    }
  }
  return FALSE;
}

namespace winconfig {

void SetFileVersion(const wchar_t *fileName, const wchar_t *version) {
  winapi::SystemHeapScope heap;
  std::lock_guard<std::mutex> hold(g_lock);
  TestVersions()[FoldPath(fileName)] = version;
}

void ClearFileVersions() {
  winapi::SystemHeapScope heap;
  std::lock_guard<std::mutex> hold(g_lock);
  TestVersions().clear();
}

}  // namespace winconfig
