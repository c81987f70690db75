// BSTR strings and class ids as text.
#pragma once
#include "winapi/wintypes.h"

typedef WCHAR *BSTR;

#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)

extern "C" {
// A BSTR is a counted string: its length in bytes sits in the four bytes
// before the characters, and a terminator follows them.
BSTR WINAPI SysAllocString(const WCHAR *text);
BSTR WINAPI SysAllocStringLen(const WCHAR *text, UINT length);
void WINAPI SysFreeString(BSTR text);
UINT WINAPI SysStringLen(BSTR text);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex digits of either case);
// anything else is CO_E_CLASSSTRING. No ProgID is registered here.
HRESULT WINAPI CLSIDFromString(LPCWSTR text, CLSID *clsid);
}
