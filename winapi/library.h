// Libraries loaded by name, their exports, and the process-status
// functions (module enumeration). Only the system libraries the module asks
// for are known: "Kernel32.dll" (K32EnumProcessModules) and "Psapi.dll"
// (EnumProcessModules); any other name fails with ERROR_MOD_NOT_FOUND.
#pragma once
#include "winapi/wintypes.h"

#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_VM_READ 0x0010
#define ERROR_PROC_NOT_FOUND 127L

typedef INT_PTR(WINAPI *FARPROC)();

extern "C" {
HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
BOOL WINAPI FreeLibrary(HMODULE module);

// Only the current process can be opened.
HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// The process's module handles, the main program first; needed receives
// the bytes the whole list takes.
BOOL WINAPI K32EnumProcessModules(HANDLE process, HMODULE *modules, DWORD bytes, LPDWORD needed);
BOOL WINAPI EnumProcessModules(HANDLE process, HMODULE *modules, DWORD bytes, LPDWORD needed);
}
