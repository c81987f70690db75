// Content encryption and random numbers of the secure-printing library:
// the CryptoAPI AES-256 provider (with its "(Prototype)" fall-back), named
// key containers, key import from raw bytes, the key's IV, whole-file
// encryption in 256 KB pieces, and random bytes.
#pragma once
#include <cstdint>

#include "winapi/winapi.h"

namespace secureprint {

constexpr DWORD kProviderFlags = 0xF0000040;         // verify context, silent
constexpr DWORD kProviderRetryFlags = 0xF0000048;    // ... and new keyset
constexpr DWORD kContainerDeleteFlags = 0x50;        // silent, delete keyset
constexpr uint32_t kContainerNameChars = 13;         // "QZ_KEY_", 5 units, 0
constexpr uint32_t kFilePiece = 262144;              // 256 KB
constexpr uint32_t kKeyBlobSize = 44;

// The library's AES key record.
struct AesKeyHolder {
  int32_t ready;
  HCRYPTPROV provider;
  HCRYPTKEY key;
  const wchar_t *providerName;
  int32_t blobLoaded;
  uint8_t blob[kKeyBlobSize];  // PLAINTEXTKEYBLOB header, 32-bit size, 32 key bytes
  HANDLE file;                 // reader side; null when none
  uint32_t remainingCipher;
  uint32_t remainingPlain;

  AesKeyHolder();
  ~AesKeyHolder();
  AesKeyHolder(const AesKeyHolder &) = delete;
  AesKeyHolder &operator=(const AesKeyHolder &) = delete;
  void DestroyKey();
  void CloseFile();
  void ClearKeyBytes();
};

// A raw AES-256 key on its own provider, without the blob and file state
// of an AesKeyHolder; both handles go with it.
struct AesKeySlot {
  HCRYPTPROV provider;
  HCRYPTKEY key;

  AesKeySlot();
  ~AesKeySlot();
  AesKeySlot(const AesKeySlot &) = delete;
  AesKeySlot &operator=(const AesKeySlot &) = delete;
};

// A provider to draw random bytes from, with the hash it supports best.
struct RandomSource {
  HCRYPTPROV provider;
  ALG_ID hashAlg;
  DWORD hashLength;
  int32_t result;

  RandomSource();
  ~RandomSource();
  RandomSource(const RandomSource &) = delete;
  RandomSource &operator=(const RandomSource &) = delete;
  void Release();
};

// Acquires the Enhanced provider, or the "(Prototype)" one, preferring the
// one that can hash SHA-256; the NTE_BAD_KEYSET retry adds new-keyset and
// names the Enhanced provider. 1 with *provider, *alg (CALG_SHA_256 or
// CALG_SHA1) and *hashLength (32 or 20); 0 when neither can be had.
int AcquireHashProvider(HCRYPTPROV *provider, ALG_ID *alg, DWORD *hashLength);
int ProviderHasSha256(HCRYPTPROV provider);
// The named provider (flags 0xF0000040) into *slot when it can hash
// SHA-256; 0 and an empty slot otherwise. A provider already in the slot
// is released first.
int AcquireProviderByName(const wchar_t *name, HCRYPTPROV *slot);
// Opens the named key container as an ephemeral context (flags 0xF0000040),
// or deletes it (0x50: no context is handed back, *slot stays 0); the
// Enhanced provider, else the "(Prototype)" one. 1 / 0 with the last error.
int AcquireKeyContainer(HCRYPTPROV *slot, const wchar_t *container, int deleteContainer);
// "QZ_KEY_" and five random bytes as UTF-16 code units (a zero byte becomes
// 1), terminated; capacity in characters, at least kContainerNameChars.
int MakeKeyContainerName(wchar_t *buffer, uint32_t capacity);
// Imports 32 raw key bytes as an AES-256 key into the slot, acquiring the
// AES provider when the slot has none; any key it held is destroyed.
int AesImportRawKey(AesKeySlot *slot, const uint8_t *key, uint32_t length);
// Reads a key's IV (16 bytes) into out; a buffer under 16 bytes fails.
int ReadKeyIv(HCRYPTKEY key, uint8_t *out, uint32_t length);

int AcquireAesProvider(AesKeyHolder *holder);
int AesImportKey(AesKeyHolder *holder, const uint8_t *key, uint32_t length);
int SetKeyIv(AesKeyHolder *holder, const uint8_t *iv, uint32_t length, int random);
// Reads the holder's key's IV (16 bytes) into out.
int GetKeyIv(AesKeyHolder *holder, uint8_t *out, uint32_t length);
int EncryptFileAppend(HCRYPTKEY key, const wchar_t *inputPath, const wchar_t *outputPath);
int AesEncryptBlocks(AesKeyHolder *holder, const uint8_t *source, uint32_t length,
                     uint8_t *destination, uint32_t *destinationLength);
int AesDecryptBlocks(AesKeyHolder *holder, const uint8_t *source, uint32_t length,
                     uint8_t *destination, uint32_t *destinationLength);

int RandomSourceAcquire(RandomSource *source);
int RandomFill(RandomSource *source, uint8_t *buffer, uint32_t length);

// Reads exactly `length` bytes (0 on a short read or a failure).
int ReadFull(HANDLE file, uint8_t *buffer, uint32_t length);
int WriteFull(HANDLE file, const uint8_t *buffer, uint32_t length);
void CloseIfOpen(HANDLE *file);

}  // namespace secureprint
