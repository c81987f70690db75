// Private files of the security stand-ins (DPAPI keys, stored
// credentials): owner-only folders and files below the stand-in root,
// one folder per user and one for the machine. Never followed through
// links; a folder or file that is not our own private one is refused.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/wintypes.h"

namespace winapi {

// Lower-case hex SHA-256 of the bytes: a file or folder name for any text.
std::string StoreNameOf(std::string_view bytes);

// ASCII letters folded to lower case: users and credential targets are
// matched without regard to case, as on Windows.
std::wstring FoldCase(std::wstring_view text);

// The user's folder "<root>/.security/users/<name>/<area>" or the machine's
// "<root>/.security/machine/<area>", made 0700 when missing. 0 and the
// path, or a Win32 error.
DWORD UserStoreFolder(const std::wstring &user, const char *area, std::string &path);
DWORD MachineStoreFolder(const char *area, std::string &path);

// A whole private regular file of at most `limit` bytes (the largest record
// the caller keeps in one): 0, ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA for
// a larger file, ERROR_READ_FAULT when the read does not end at the file's
// end (the file changed while it was read), or another error.
DWORD ReadPrivateFile(const std::string &path, uint64_t limit, std::vector<uint8_t> &bytes);
// Replaces the file as a whole (a new 0600 file renamed over it).
DWORD WritePrivateFile(const std::string &path, const void *bytes, size_t size);
// Writes the file only when it does not exist yet; ERROR_FILE_EXISTS then.
DWORD CreatePrivateFile(const std::string &path, const void *bytes, size_t size);
// 0 or ERROR_FILE_NOT_FOUND or another error.
DWORD DeletePrivateFile(const std::string &path);

}  // namespace winapi
