// Environment strings and the command line.
#pragma once
#include "winapi/wintypes.h"

extern "C" {
// "%NAME%" replaced by the variable's value; a name that is not set, or a
// lone "%", stays as written. Returns the characters needed including the
// terminator (the buffer is filled only when they fit), or 0 with the last
// error.
DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
// The process's command line: its arguments (from /proc/self/cmdline)
// joined by blanks, an argument with a blank or nothing in it quoted.
LPWSTR WINAPI GetCommandLineW(void);
}
