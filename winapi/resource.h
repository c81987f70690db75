// Module resources: the resources a module carries, found by type and name
// (compared without regard to ASCII case) or by integer id.
#pragma once

#include <cstdint>

#include "resources/module_resources.h"
#include "winapi/wintypes.h"

#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)(ULONG_PTR)((WORD)(i)))
#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)((WORD)(i)))

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

extern "C" {
// This platform sends no thread notifications; the call only checks its
// argument.
BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
// A null module means the main program.
HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);
LPVOID WINAPI LockResource(HGLOBAL resourceData);
}

// The module's resource table (WinResourceEntry, WinModuleResources) is in
// resources/module_resources.h.
