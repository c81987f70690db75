// Shell folders and the file search path.
#include "winapi/paths.h"

#include <string>
#include <vector>

#include "winapi/ansi.h"
#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/userenv.h"

namespace {

bool HasFolder(std::wstring_view name) {
  return name.find_first_of(L"\\/:") != std::wstring_view::npos;
}

bool HasExtension(std::wstring_view name) {
  size_t dot = name.rfind(L'.');
  return dot != std::wstring_view::npos && name.find_first_of(L"\\/", dot) == std::wstring_view::npos;
}

// The full form of candidate when a file (not a folder) of that name exists.
bool ExistingFile(const std::wstring &candidate, std::wstring &full) {
  DWORD attributes = GetFileAttributesW(candidate.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  DWORD needed = GetFullPathNameW(candidate.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  full.assign(needed, L'\0');
  DWORD got = GetFullPathNameW(candidate.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return false;
  full.resize(got);
  return true;
}

bool Search(LPCWSTR path, std::wstring name, LPCWSTR extension, std::wstring &full) {
  if (extension && *extension && !HasExtension(name)) name += extension;
  if (HasFolder(name)) return ExistingFile(name, full);
  std::vector<std::wstring> folders;
  if (path) {
    std::wstring_view list(path);
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find(L';', at);
      if (end == std::wstring_view::npos) end = list.size();
      if (end > at) folders.emplace_back(list.substr(at, end - at));
      at = end + 1;
    }
  } else {
    folders.emplace_back(L".");
  }
  for (std::wstring folder : folders) {
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (ExistingFile(folder + name, full)) return true;
  }
  return false;
}

}  // namespace

extern "C" HRESULT WINAPI SHGetFolderPathW(HANDLE, int folder, HANDLE token, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = 0;
  if ((folder & 0xFF) == CSIDL_LOCAL_APPDATA) return winapi::LocalAppDataFolder(token, path);
  if ((folder & 0xFF) != CSIDL_COMMON_APPDATA) return E_INVALIDARG;
  const wchar_t *common = L"C:\\ProgramData";
  if (folder & CSIDL_FLAG_CREATE) {
    if (!CreateDirectoryW(common, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return HRESULT_FROM_WIN32(GetLastError());
  } else {
    DWORD attributes = GetFileAttributesW(common);
    if (attributes == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  wcscpy(path, common);
  return S_OK;
}

extern "C" DWORD WINAPI SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension,
                                    DWORD bufferLength, LPWSTR buffer, LPWSTR *filePart) {
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  winapi::SystemHeapScope heap;
  try {
    std::wstring full;
    if (!Search(path, fileName, extension, full)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    DWORD n = winapi::CopyStringOut(std::wstring_view(full), buffer, bufferLength);
    if (filePart && buffer && n < bufferLength) {
      size_t slash = full.find_last_of(L"\\/");
      *filePart = buffer + (slash == std::wstring::npos ? 0 : slash + 1);
    }
    return n;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
