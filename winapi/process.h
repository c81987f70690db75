// Process and thread identity, module file names and the environment.
#pragma once
#include "winapi/wintypes.h"

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

extern "C" {
DWORD WINAPI GetCurrentThreadId(void);
DWORD WINAPI GetCurrentProcessId(void);
HANDLE WINAPI GetCurrentProcess(void);  // the pseudo handle -1
HANDLE WINAPI GetCurrentThread(void);   // the pseudo handle -2
// A null module names the main program. Truncation writes size - 1
// characters and the terminator, returns the size and sets last error 122.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// The module that holds an address (FLAG_FROM_ADDRESS), or by name
// (a null name is the main program).
BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE *module);
HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
// Windows' contract: the length without terminator on success, the needed
// size with terminator when the buffer is too small, 0 and last error 203
// when the variable is not set.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
}

#include <vector>

namespace winapi {
// The handles of the modules loaded in this process, the main program first.
std::vector<HMODULE> LoadedModules();
}  // namespace winapi
