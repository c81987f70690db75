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
