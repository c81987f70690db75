// Path helpers of the shell's light-weight utility library.
#pragma once
#include "winapi/wintypes.h"

extern "C" {
// TRUE when a file or folder of that Windows path exists; FALSE with the
// last error of the look-up otherwise.
BOOL WINAPI PathFileExistsW(LPCWSTR path);
}
