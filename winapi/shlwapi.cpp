// Path helpers.
#include "winapi/shlwapi.h"

#include "winapi/file.h"
#include "winapi/lasterror.h"

BOOL WINAPI PathFileExistsW(LPCWSTR path) {
  if (path == nullptr || path[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}
