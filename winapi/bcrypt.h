// BCrypt (CNG) random numbers: the "RNG" algorithm provider over the same
// random source as CryptGenRandom (OpenSSL's generator unless a test sets
// one, see cryptoapi.h).
#pragma once
#include "winapi/wintypes.h"

typedef LONG NTSTATUS;
typedef void *BCRYPT_ALG_HANDLE;

#define BCRYPT_RNG_ALGORITHM L"RNG"
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define BCRYPT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

extern "C" {
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *algorithm, LPCWSTR algId,
                                            LPCWSTR implementation, ULONG flags);
NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE *buffer, ULONG length,
                                ULONG flags);
NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
}

// Test-only configuration of the BCrypt stand-in.
namespace winconfig {
// The next opens answer `status` (a failing NTSTATUS); STATUS_SUCCESS ends it.
void BCryptSetOpenFailure(NTSTATUS status);
// Open algorithm handles (for tests that check every path closes them).
size_t BCryptOpenCount();
}  // namespace winconfig
