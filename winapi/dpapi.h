// Data protection (DPAPI). A protected blob is AES-256-GCM under a key of
// the calling user (the impersonated one, else the process's) or, with
// CRYPTPROTECT_LOCAL_MACHINE, of the machine; the description and the
// optional entropy are authenticated with it, so a blob unprotects only for
// its user (any user for a machine blob), with the same entropy, unchanged.
// Keys are 32 random bytes in a 0600 file of the owner's 0700 folder below
// the stand-in root, made on the first protect.
// Blob layout: "RXDP", version 1, scope (0 user, 1 machine), description
// length (4 bytes, little-endian) and its UTF-16LE bytes, 12-byte nonce,
// cipher text, 16-byte tag.
#pragma once
#include "winapi/wintypes.h"

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_AUDIT 0x10
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE *pbData;
} DATA_BLOB, *PDATA_BLOB, CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_OBJID_BLOB,
    CERT_NAME_BLOB, *PCERT_NAME_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HANDLE hwndApp;  // HWND
  LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

extern "C" {
// The output's pbData is a LocalAlloc block for the caller to LocalFree.
// No user interface is ever shown; a prompt structure is ignored. Bad
// arguments fail with ERROR_INVALID_PARAMETER, a blob that does not
// authenticate (another user, entropy or machine, or changed bytes) with
// ERROR_INVALID_DATA.
BOOL WINAPI CryptProtectData(DATA_BLOB *dataIn, LPCWSTR description, DATA_BLOB *optionalEntropy,
                             PVOID reserved, CRYPTPROTECT_PROMPTSTRUCT *prompt, DWORD flags,
                             DATA_BLOB *dataOut);
BOOL WINAPI CryptUnprotectData(DATA_BLOB *dataIn, LPWSTR *description,
                               DATA_BLOB *optionalEntropy, PVOID reserved,
                               CRYPTPROTECT_PROMPTSTRUCT *prompt, DWORD flags,
                               DATA_BLOB *dataOut);
}
