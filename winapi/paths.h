// Shell folders and the file search path.
#pragma once
#include "winapi/wintypes.h"

#define CSIDL_APPDATA 0x001a
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0

extern "C" {
// The common application-data folder "C:\ProgramData" (made with
// CSIDL_FLAG_CREATE when missing); other folders are not known here
// (E_INVALIDARG). path holds at least MAX_PATH characters.
// CSIDL_LOCAL_APPDATA is the local application-data folder of token's
// user, or of the calling thread's user without a token (winapi/userenv.h).
HRESULT WINAPI SHGetFolderPathW(HANDLE owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The full path of an existing file: a name with a folder is taken as it
// stands, a bare name is looked for in the folders of path (";"-separated)
// or, without path, in the current folder. extension is added to a name
// without one. Returns the length, the size needed with the terminator
// when the buffer is too small, or 0 with ERROR_FILE_NOT_FOUND.
DWORD WINAPI SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension, DWORD bufferLength,
                         LPWSTR buffer, LPWSTR *filePart);
}
