// Access tokens and impersonation. A token handle names a user; the
// thread that impersonates a token runs as that user for the services that
// ask who is calling (the credential store, DPAPI), until it reverts.
//
// Impersonation is kept per thread as a stack: ImpersonateLoggedOnUser and
// SetThreadToken(token) put a user on it, RevertToSelf and
// SetThreadToken(null) take the top one off, so the identity the thread had
// before comes back. A thread with nothing on its stack runs as the
// process's user.
#pragma once
#include <string>

#include "winapi/wintypes.h"

#define READ_CONTROL 0x00020000UL
#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#define MAXIMUM_ALLOWED 0x02000000UL

#define TOKEN_ASSIGN_PRIMARY 0x0001UL
#define TOKEN_DUPLICATE 0x0002UL
#define TOKEN_IMPERSONATE 0x0004UL
#define TOKEN_QUERY 0x0008UL
#define TOKEN_QUERY_SOURCE 0x0010UL
#define TOKEN_ADJUST_PRIVILEGES 0x0020UL
#define TOKEN_ADJUST_GROUPS 0x0040UL
#define TOKEN_ADJUST_DEFAULT 0x0080UL
#define TOKEN_ADJUST_SESSIONID 0x0100UL
#define TOKEN_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FFUL)

#define ERROR_CANT_OPEN_ANONYMOUS 1347L
#define ERROR_BAD_IMPERSONATION_LEVEL 1346L

struct _SECURITY_ATTRIBUTES;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL,
    *PSECURITY_IMPERSONATION_LEVEL;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE, *PTOKEN_TYPE;

extern "C" {
// The current process's token (process: the pseudo handle -1). A primary
// token of the process's user with the access asked for.
BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// The calling thread's impersonation token (thread: the pseudo handle -2);
// ERROR_NO_TOKEN when the thread does not impersonate.
BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);
// A new token of the same user. The source handle needs TOKEN_DUPLICATE;
// desiredAccess 0 gives the source handle's access, MAXIMUM_ALLOWED all.
BOOL WINAPI DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess,
                             struct _SECURITY_ATTRIBUTES *tokenAttributes,
                             SECURITY_IMPERSONATION_LEVEL impersonationLevel,
                             TOKEN_TYPE tokenType, PHANDLE newToken);
// The calling thread runs as the token's user. A primary token needs
// TOKEN_QUERY | TOKEN_DUPLICATE, an impersonation token TOKEN_QUERY |
// TOKEN_IMPERSONATE and at least the SecurityImpersonation level.
BOOL WINAPI ImpersonateLoggedOnUser(HANDLE token);
// thread: null or a pointer to the pseudo handle -2 (the calling thread).
// token: an impersonation token with TOKEN_IMPERSONATE (a primary token is
// ERROR_BAD_TOKEN_TYPE), or null to revert as RevertToSelf does.
BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token);
// Ends the latest impersonation of the calling thread; TRUE also when the
// thread does not impersonate.
BOOL WINAPI RevertToSelf(void);
}

namespace winapi {

// The user the calling thread runs as: the impersonated one, else the
// process's. Services that keep data per user ask this.
std::wstring CurrentUserName();
// The process's own user (the test hook's, else this machine's login name).
std::wstring ProcessUserName();
// The user a token names; false with last error 6 for anything else.
bool TokenUserName(HANDLE token, std::wstring &user);

}  // namespace winapi

namespace winconfig {

// A new primary token (TOKEN_ALL_ACCESS) for a test user; the caller
// closes it with CloseHandle. Null with ERROR_INVALID_PARAMETER for a null
// or empty name.
HANDLE MakeUserToken(const wchar_t *user);
// The process's user as the stand-ins see it, until cleared.
void SetProcessUser(const std::wstring &user);
void ClearProcessUser();
// Ends every impersonation of the calling thread.
void RevertAllImpersonation();

}  // namespace winconfig
