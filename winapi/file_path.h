// Windows paths and where they live on this machine (the file stand-ins'
// shared part; see winapi/file.h for the mapping rules).
#pragma once
#include <string>
#include <string_view>

#include "winapi/wintypes.h"

namespace winapi {

// The full Windows form of a path ("C:\dir\name"), as GetFullPathNameW
// makes it: separators "\", "." and ".." resolved, a path without a drive
// put on C:. longForm says the path carried the "\\?\" prefix (which is
// not part of full). 0 or a Win32 error.
DWORD WindowsFullPath(std::wstring_view path, std::wstring &full, bool &longForm);

// The path on this machine for a Windows path: 0 or a Win32 error (3 for a
// path over 259 characters without the "\\?\" prefix, 123 for a bad name).
// Components are matched to existing names without regard to ASCII case;
// allowWildcards lets "*" and "?" through in the last component.
DWORD HostPathOf(std::wstring_view path, std::string &host, bool allowWildcards = false);

// The root folder (made on first use); empty when it cannot be used.
std::string WindowsRoot();

// The Win32 error for an errno value.
DWORD ErrorFromErrno(int error);

}  // namespace winapi
