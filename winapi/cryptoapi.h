// CryptoAPI (advapi32 "Crypt*"): the AES provider with its two names, named
// key containers, the SHA-1 and SHA-256 hashes, plain-text AES key import,
// the key's IV and CBC encryption with CryptoAPI's chaining and padding
// rules, and random bytes; over OpenSSL.
//
// A key keeps its set IV apart from its running CBC state: a non-final
// CryptEncrypt/CryptDecrypt takes whole 16-byte blocks and continues the
// chain; a final call adds (or checks and removes) PKCS #7 padding and
// starts the chain again from the set IV. Setting KP_IV also restarts it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "winapi/wintypes.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef unsigned int ALG_ID;

#define PROV_RSA_AES 24
#define MS_ENH_RSA_AES_PROV_W L"Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_XP_W \
  L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)"

#define CRYPT_VERIFYCONTEXT 0xF0000000UL
#define CRYPT_NEWKEYSET 0x00000008UL
#define CRYPT_DELETEKEYSET 0x00000010UL
#define CRYPT_MACHINE_KEYSET 0x00000020UL
#define CRYPT_SILENT 0x00000040UL

#define CALG_SHA1 0x00008004U
#define CALG_SHA_256 0x0000800CU
#define CALG_AES_128 0x0000660EU
#define CALG_AES_192 0x0000660FU
#define CALG_AES_256 0x00006610U

#define PLAINTEXTKEYBLOB 0x8
#define CUR_BLOB_VERSION 2

#define KP_IV 1
#define KP_MODE 4
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define CRYPT_MODE_CBC 1

#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

#define NTE_BAD_UID ((DWORD)0x80090001L)
#define NTE_BAD_HASH ((DWORD)0x80090002L)
#define NTE_BAD_KEY ((DWORD)0x80090003L)
#define NTE_BAD_LEN ((DWORD)0x80090004L)
#define NTE_BAD_DATA ((DWORD)0x80090005L)
#define NTE_BAD_ALGID ((DWORD)0x80090008L)
#define NTE_BAD_FLAGS ((DWORD)0x80090009L)
#define NTE_BAD_TYPE ((DWORD)0x8009000AL)
#define NTE_BAD_HASH_STATE ((DWORD)0x8009000CL)
#define NTE_EXISTS ((DWORD)0x8009000FL)
#define NTE_BAD_KEYSET ((DWORD)0x80090016L)
#define NTE_PROV_TYPE_NOT_DEF ((DWORD)0x80090017L)
#define NTE_KEYSET_NOT_DEF ((DWORD)0x80090019L)
#define NTE_FAIL ((DWORD)0x80090020L)

typedef struct _PUBLICKEYSTRUC {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;
static_assert(sizeof(BLOBHEADER) == 8, "BLOBHEADER is 8 bytes");

extern "C" {
// Key containers live for the process, one set per user and one for the
// machine (CRYPT_MACHINE_KEYSET); both provider names share them, as the
// one provider behind both names does. A null or empty container name is
// the user's default container (named after the user). CRYPT_NEWKEYSET
// creates a container (NTE_EXISTS when it is there), CRYPT_DELETEKEYSET
// deletes it and hands back no handle, no flag opens it; a missing
// container is NTE_BAD_KEYSET. Under CRYPT_VERIFYCONTEXT the container
// name is ignored and the context is ephemeral.
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV *prov, LPCWSTR container, LPCWSTR provider,
                                 DWORD provType, DWORD flags);
BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE *buffer);
BOOL WINAPI CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags,
                            HCRYPTHASH *hash);
BOOL WINAPI CryptHashData(HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags);
BOOL WINAPI CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE *data, DWORD *length,
                              DWORD flags);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash);
BOOL WINAPI CryptImportKey(HCRYPTPROV prov, const BYTE *blob, DWORD blobLength,
                           HCRYPTKEY pubKey, DWORD flags, HCRYPTKEY *key);
BOOL WINAPI CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE *data, DWORD flags);
BOOL WINAPI CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE *data, DWORD *length,
                             DWORD flags);
BOOL WINAPI CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE *data,
                         DWORD *dataLength, DWORD bufferLength);
BOOL WINAPI CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE *data,
                         DWORD *dataLength);
BOOL WINAPI CryptDestroyKey(HCRYPTKEY key);
}

// Test-only configuration of the CryptoAPI stand-in.
namespace winconfig {

// A provider name that CryptAcquireContextW answers with `error` (e.g.
// NTE_KEYSET_NOT_DEF: not installed, or NTE_BAD_KEYSET) for calls whose
// flags lack CRYPT_NEWKEYSET; 0 makes the name work again.
void CryptSetProviderFailure(const wchar_t *providerName, DWORD error);
// A provider name whose providers cannot create CALG_SHA_256 hashes.
void CryptSetProviderNoSha256(const wchar_t *providerName, bool noSha256);
// Random bytes for CryptGenRandom and BCryptGenRandom: the source fills the
// buffer and answers true, or false for a failing generator. An empty
// function restores OpenSSL's generator.
void SetRandomSource(std::function<bool(uint8_t *, size_t)> source);
// Runs before each CryptEncrypt; answering false makes that call fail
// with NTE_FAIL (a test can also change the files the caller reads). An
// empty function removes it.
void CryptSetEncryptHook(std::function<bool()> hook);
// Every failure hook off, the real generator back, no key container.
void CryptResetConfig();
// Open provider, key and hash handles (for tests that check nothing leaks).
size_t CryptHandleCount();

}  // namespace winconfig

namespace winapi {
// Draws random bytes from the configured source (OpenSSL's by default).
bool RandomBytesFromSource(uint8_t *buffer, size_t length);
}  // namespace winapi
