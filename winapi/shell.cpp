// Shell folders.
#include "winapi/shell.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/token.h"
#include "winapi/userenv.h"

HRESULT WINAPI SHGetFolderPathW(HANDLE, int folder, HANDLE token, DWORD, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = L'\0';
  const char *below = nullptr;
  switch (folder & ~CSIDL_FLAG_CREATE) {
    case CSIDL_APPDATA: below = "\\AppData\\Roaming"; break;
    case CSIDL_LOCAL_APPDATA: below = "\\AppData\\Local"; break;
    default: return E_INVALIDARG;
  }
  winapi::SystemHeapScope heap;
  std::wstring user;
  if (token != nullptr) {
    if (!winapi::TokenUserName(token, user)) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  } else {
    user = winapi::CurrentUserName();
  }
  std::wstring profile;
  DWORD rc = winapi::UserProfileFolder(user, profile);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  std::wstring full = profile + std::wstring(below, below + std::strlen(below));
  if (full.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::wmemcpy(path, full.c_str(), full.size() + 1);
  return S_OK;
}
