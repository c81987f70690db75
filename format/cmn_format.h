// Temporary names, bounded formatters and small conversions of the common
// library.
//
// The formatters give the conversions the module's native runtime gives:
// "%s" is text of the function's own width and "%S" of the other width,
// "%hs"/"%hc" narrow and "%ls"/"%lc"/"%ws"/"%wc" wide in both; "%p" is
// eight upper-case hexadecimal digits; "%I64d/u/x/X/o", "%Id/u/x" (32-bit
// here), "%lld", "%ld", "%hd", "%hhd"; flags "-+ #0", width and precision
// (also "*"); "%f %e %E %g %G %a %A" of doubles; "%%". "%n" and unknown
// conversions fail with -1 and last error 87; a text that does not fit
// gives -1, an empty buffer and last error 122. Narrow text meets wide text
// through the C locale as that runtime does: each byte is the character of
// the same number (Latin-1); a wide character above 0xFF cannot be written
// narrow, which fails the whole call with -1 and last error 87 as the
// runtime's conversion error does. "L" (long double) reads a double, as
// long double is double in that runtime. A null string prints "(null)".
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "winapi/wintypes.h"

// A full path in the temporary folder that did not exist when it was
// chosen: folder, prefix, GUID ("8-4-4-4-12" upper-case hex), ".tmp".
// 0, or a Win32 error (122 when the buffer is too small).
DWORD CmnGetTempFileName(wchar_t *buffer, DWORD size, const wchar_t *prefix);

int CmnVsnprintf(char *buffer, size_t size, const char *format, va_list args);
int CmnVsnwprintf(wchar_t *buffer, size_t size, const wchar_t *format, va_list args);
int CmnSnwprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...);

// wcscpy_s: null (and an emptied destination when it has room) on failure.
wchar_t *CmnWcsCopy(wchar_t *dest, size_t size, const wchar_t *source);

// WideCharToMultiByte of the whole zero-terminated text; *count receives
// the bytes including the terminator (0 on failure). 0 or the Win32 error.
DWORD CmnWideToMultiByte(DWORD *count, char *buffer, DWORD size, const wchar_t *text,
                         UINT codePage);

// Win32 codes and the common library's error codes share their numbers.
uint32_t CmnErrorFromWin32(uint32_t win32Error);

// The runtime library's invalid-parameter handler form; does nothing.
void CmnInvalidParameterNoop(const wchar_t *expression, const wchar_t *function,
                             const wchar_t *file, unsigned int line, uintptr_t reserved);
