// Credential Manager: generic credentials kept per user (the impersonated
// user, else the process's), one 0600 file per credential in the user's
// 0700 folder below the stand-in root. Targets are matched without regard
// to ASCII case. Only generic credentials without attributes are kept.
#pragma once
#include "winapi/wintypes.h"
#include "winapi/wintime.h"

#define CRED_TYPE_GENERIC 1
#define CRED_TYPE_DOMAIN_PASSWORD 2
#define CRED_TYPE_DOMAIN_CERTIFICATE 3
#define CRED_TYPE_DOMAIN_VISIBLE_PASSWORD 4
#define CRED_TYPE_GENERIC_CERTIFICATE 5
#define CRED_TYPE_DOMAIN_EXTENDED 6
#define CRED_TYPE_MAXIMUM 7

#define CRED_PERSIST_NONE 0
#define CRED_PERSIST_SESSION 1
#define CRED_PERSIST_LOCAL_MACHINE 2
#define CRED_PERSIST_ENTERPRISE 3

#define CRED_PRESERVE_CREDENTIAL_BLOB 0x1

#define CRED_MAX_CREDENTIAL_BLOB_SIZE (5 * 512)
#define CRED_MAX_STRING_LENGTH 256
#define CRED_MAX_USERNAME_LENGTH (256 + 1 + 256)
#define CRED_MAX_GENERIC_TARGET_NAME_LENGTH 32767

typedef struct _CREDENTIAL_ATTRIBUTEW {
  LPWSTR Keyword;
  DWORD Flags;
  DWORD ValueSize;
  LPBYTE Value;
} CREDENTIAL_ATTRIBUTEW, *PCREDENTIAL_ATTRIBUTEW;

typedef struct _CREDENTIALW {
  DWORD Flags;
  DWORD Type;
  LPWSTR TargetName;
  LPWSTR Comment;
  FILETIME LastWritten;
  DWORD CredentialBlobSize;
  LPBYTE CredentialBlob;
  DWORD Persist;
  DWORD AttributeCount;
  PCREDENTIAL_ATTRIBUTEW Attributes;
  LPWSTR TargetAlias;
  LPWSTR UserName;
} CREDENTIALW, *PCREDENTIALW;

#if defined(__i386__)
static_assert(sizeof(CREDENTIALW) == 52, "CREDENTIALW is the 32-bit Windows record");
#endif

extern "C" {
// flags: 0 or CRED_PRESERVE_CREDENTIAL_BLOB (keep the stored blob). The
// last-written time is the time of the write. Errors: ERROR_INVALID_PARAMETER
// (missing target, bad persistence, over-long fields or blob),
// ERROR_INVALID_FLAGS, ERROR_NOT_SUPPORTED (another type, attributes),
// ERROR_NOT_FOUND (a preserved blob that does not exist).
BOOL WINAPI CredWriteW(PCREDENTIALW credential, DWORD flags);
// One block for the caller to release with CredFree; ERROR_NOT_FOUND for a
// missing target.
BOOL WINAPI CredReadW(LPCWSTR targetName, DWORD type, DWORD flags, PCREDENTIALW *credential);
BOOL WINAPI CredDeleteW(LPCWSTR targetName, DWORD type, DWORD flags);
// Wipes and releases what CredReadW handed out; null is accepted.
void WINAPI CredFree(PVOID buffer);
}
