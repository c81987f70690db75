// User profiles and environment blocks.
#include "winapi/userenv.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <string>

#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/token.h"
#include "winapi/user_store.h"
#include "winapi/utf16.h"

extern char **environ;

namespace winapi {

namespace {

// A user name that is one plain folder name: no separators, wildcards,
// drive or stream marks, and not "." or "..".
bool PlainName(const std::wstring &name) {
  if (name.empty() || name.size() > 104 || name == L"." || name == L"..") return false;
  for (wchar_t c : name)
    if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c) != nullptr) return false;
  return true;
}

bool MakeFolder(const std::wstring &path) {
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

DWORD UserProfileFolder(const std::wstring &user, std::wstring &folder) {
  if (!PlainName(user)) return ERROR_INVALID_NAME;
  const std::wstring profile = L"C:\\Users\\" + user;
  for (const std::wstring &f :
       {std::wstring(L"C:\\Users"), profile, profile + L"\\AppData", profile + L"\\AppData\\Roaming",
        profile + L"\\AppData\\Local", profile + L"\\AppData\\Local\\Temp"})
    if (!MakeFolder(f)) return GetLastError();
  folder = profile;
  return ERROR_SUCCESS;
}

HRESULT LocalAppDataFolder(HANDLE token, LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = L'\0';
  SystemHeapScope heap;
  std::wstring user;
  if (token != nullptr) {
    if (!TokenUserName(token, user)) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  } else {
    user = CurrentUserName();
  }
  std::wstring profile;
  DWORD rc = UserProfileFolder(user, profile);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  const std::wstring local = profile + L"\\AppData\\Local";
  if (local.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::wmemcpy(path, local.c_str(), local.size() + 1);
  return S_OK;
}

}  // namespace winapi

BOOL WINAPI CreateEnvironmentBlock(LPVOID *environment, HANDLE token, BOOL inherit) {
  if (environment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *environment = nullptr;
  std::wstring user;
  if (!winapi::TokenUserName(token, user)) return FALSE;  // last error 6
  winapi::SystemHeapScope heap;
  std::wstring profile;
  DWORD rc = winapi::UserProfileFolder(user, profile);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return FALSE;
  }
  // Names are matched without regard to case, as Windows keeps them.
  std::map<std::wstring, std::wstring> vars;
  auto put = [&](const std::wstring &name, const std::wstring &value) {
    for (auto it = vars.begin(); it != vars.end(); ++it)
      if (winapi::FoldCase(it->first) == winapi::FoldCase(name)) {
        vars.erase(it);
        break;
      }
    vars[name] = value;
  };
  if (inherit) {
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
      const char *eq = std::strchr(*e, '=');
      if (eq == nullptr || eq == *e) continue;
      std::wstring name, value;
      if (winapi::Utf8ToUtf16(std::string(*e, static_cast<size_t>(eq - *e)), name) && winapi::Utf8ToUtf16(eq + 1, value))
        put(name, value);
    }
  }
  for (const char *system : {"PATH", "RIX_WINROOT"}) {
    const char *v = std::getenv(system);
    std::wstring name, value;
    if (v != nullptr && winapi::Utf8ToUtf16(system, name) && winapi::Utf8ToUtf16(v, value))
      put(name, value);
  }
  put(L"USERNAME", user);
  put(L"USERPROFILE", profile);
  put(L"APPDATA", profile + L"\\AppData\\Roaming");
  put(L"LOCALAPPDATA", profile + L"\\AppData\\Local");
  put(L"TEMP", profile + L"\\AppData\\Local\\Temp");
  put(L"TMP", profile + L"\\AppData\\Local\\Temp");
  std::wstring block;
  for (const auto &[name, value] : vars) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  wchar_t *out = new (std::nothrow) wchar_t[block.size()];
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(out, block.data(), block.size() * sizeof(wchar_t));
  *environment = out;
  return TRUE;
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment) {
  if (environment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  winapi::SystemHeapScope heap;
  delete[] static_cast<wchar_t *>(environment);
  return TRUE;
}
