// Operating-system version. The stand-in answers as a Windows 10
// workstation unless a test set another version.
#pragma once
#include "winapi/wintypes.h"

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

// File version information. A file carries it when it is the module
// itself (numbers from the build, module/module_info.c) or when a test gave
// it some (winconfig below). The block that GetFileVersionInfoW fills is
// this stand-in's own layout; only VerQueryValueW reads it, for "\", for
// "\VarFileInfo\Translation" (one translation, 0x0409 / 1200) and for
// "\StringFileInfo\040904b0\<name>" with the names "FileVersion",
// "ProductVersion", "ProductName" and "CompanyName".
typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

extern "C" {
// 0 with ERROR_RESOURCE_TYPE_NOT_FOUND for a file without version
// information (or one that does not exist: ERROR_FILE_NOT_FOUND).
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data);
// FALSE for a name the block does not hold.
BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID *buffer, UINT *length);

// The record's size field says which form the caller passed (the plain or
// the extended one); any other size fails with ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info);
}

namespace winconfig {
// The version until cleared; fail makes GetVersionExW fail.
void SetOsVersion(DWORD major, DWORD minor, DWORD build, BYTE productType, bool fail = false);
void ClearOsVersion();
// The file (a Windows path, compared without regard to ASCII case) carries
// version information with this version text ("a.b.c.d") until cleared.
void SetFileVersion(const wchar_t *fileName, const wchar_t *version);
void ClearFileVersions();
}  // namespace winconfig
