// The thread's last-error code.
#pragma once
#include "winapi/wintypes.h"

extern "C" {
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD code);
}
