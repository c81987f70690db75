// Code-page conversions. Code pages: CP_UTF8, and the ANSI code page
// (CP_ACP, CP_THREAD_ACP) which is Windows-1252 here; also 1252, 28591
// (ISO 8859-1) and 20127 (US-ASCII) by number. Results and last errors are
// Windows': a source length of -1 counts the terminator, a destination size
// of 0 asks for the size, too small a buffer gives 0 and 122, an empty
// source 0 and 87, an unknown code page 87, a bad flag 1004, and
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS turn invalid input into 0 and
// 1113. Without them, invalid UTF-8 becomes U+FFFD per maximal ill-formed
// subsequence and a lone surrogate becomes U+FFFD. Windows-1252 encodes
// characters it lacks as the default character ("?"); it does no best-fit
// mapping. Wide text holds one UTF-16 code unit per wchar_t.
#pragma once
#include "winapi/wintypes.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

extern "C" {
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength,
                               LPWSTR dest, int destLength);
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength,
                               LPSTR dest, int destLength, LPCSTR defaultChar,
                               LPBOOL usedDefaultChar);
UINT WINAPI GetACP(void);    // 1252
UINT WINAPI GetOEMCP(void);  // 437
}
