// User profiles and their environment blocks. A user's profile is the
// folder "C:\Users\<user>" below the stand-in root, with the folders a
// fresh profile has ("AppData\Roaming", "AppData\Local\Temp").
#pragma once
#include <string>

#include "winapi/wintypes.h"

extern "C" {
// A block of "NAME=value" strings (UTF-16 units), each ended by a zero and
// the block by one more, for the token's user: USERNAME, USERPROFILE,
// APPDATA, LOCALAPPDATA, TEMP and TMP, and the system's PATH and
// RIX_WINROOT; with inherit also every variable of this process that the
// user's block does not set. An invalid token gives FALSE and last error 6.
BOOL WINAPI CreateEnvironmentBlock(LPVOID *environment, HANDLE token, BOOL inherit);
BOOL WINAPI DestroyEnvironmentBlock(LPVOID environment);
}

namespace winapi {

// "C:\Users\<user>", its folders made when missing. 0 or a Win32 error
// (ERROR_INVALID_NAME for a name that is not a plain folder name).
DWORD UserProfileFolder(const std::wstring &user, std::wstring &folder);

// The local application-data folder "C:\Users\<user>\AppData\Local" of
// token's user, or of the calling thread's user (the impersonated one, else
// the process's) for a null token, into path (MAX_PATH characters): the
// CSIDL_LOCAL_APPDATA answer of SHGetFolderPathW. S_OK or an HRESULT error.
HRESULT LocalAppDataFolder(HANDLE token, LPWSTR path);

}  // namespace winapi
