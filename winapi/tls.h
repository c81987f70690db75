// Thread-local storage indices (1088 per process, as on Windows).
#pragma once
#include "winapi/wintypes.h"

#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)
#define TLS_MINIMUM_AVAILABLE 64

extern "C" {
DWORD WINAPI TlsAlloc(void);
BOOL WINAPI TlsFree(DWORD index);
LPVOID WINAPI TlsGetValue(DWORD index);  // sets last error 0 on success
BOOL WINAPI TlsSetValue(DWORD index, LPVOID value);
}
