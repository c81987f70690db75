// Typed registry reads of the logging settings: a value counts only with
// its exact type (a DWORD also only with 4 bytes).
#pragma once
#include <string>

#include "winapi/winapi.h"

namespace RVLogging {
bool ReadRegDword(HKEY key, const wchar_t *name, DWORD &value);
bool ReadRegString(HKEY key, const wchar_t *name, std::wstring &value);
}  // namespace RVLogging
