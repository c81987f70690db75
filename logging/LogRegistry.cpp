// Typed registry reads of the logging settings.
#include "logging/LogRegistry.h"

#include <vector>

namespace RVLogging {

bool ReadRegString(HKEY key, const wchar_t *name, std::wstring &value) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = DWORD(data.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(data.data()), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  size_t chars = size / sizeof(wchar_t);
  data[chars < data.size() ? chars : data.size() - 1] = 0;
  value = data.data();
  return true;
}

bool ReadRegDword(HKEY key, const wchar_t *name, DWORD &value) {
  DWORD type = 0, data = 0, size = sizeof(data);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(DWORD))
    return false;
  value = data;
  return true;
}

}  // namespace RVLogging
