// Shell folders: the known folders of the calling thread's user (the
// impersonated one, else the process's), in that user's profile below the
// stand-in root (see winapi/userenv.h).
#pragma once
#include "winapi/wintypes.h"

#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

extern "C" {
// path receives up to MAX_PATH characters. The folder of token's user, or
// of the calling thread's user when token is null. S_OK, E_INVALIDARG for
// an unknown folder or a missing buffer, or the error as an HRESULT.
HRESULT WINAPI SHGetFolderPathW(HANDLE window, int folder, HANDLE token, DWORD flags, LPWSTR path);
}
