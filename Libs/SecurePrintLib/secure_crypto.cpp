// Content encryption and random numbers: the CryptoAPI AES-256 provider, key
// import, IVs and whole-file encryption.
#include "Libs/SecurePrintLib/secure_crypto.h"

#include <openssl/crypto.h>

#include <cstring>

#include "Libs/SecurePrintLib/guarded_alloc.h"

namespace secureprint {
namespace {

const wchar_t kEnhanced[] = MS_ENH_RSA_AES_PROV_W;
const wchar_t kPrototype[] = MS_ENH_RSA_AES_PROV_XP_W;

// One provider by name; on NTE_BAD_KEYSET one retry with new-keyset under
// the Enhanced provider's name.
int AcquireNamed(const wchar_t *name, HCRYPTPROV *provider) {
  *provider = 0;
  if (CryptAcquireContextW(provider, nullptr, name, PROV_RSA_AES, kProviderFlags)) return 1;
  if (GetLastError() == NTE_BAD_KEYSET &&
      CryptAcquireContextW(provider, nullptr, kEnhanced, PROV_RSA_AES, kProviderRetryFlags)) {
    return 1;
  }
  *provider = 0;
  return 0;
}

// The Enhanced provider, else the "(Prototype)" one; *name (when given)
// gets the one that worked.
int AcquireAesContext(HCRYPTPROV *provider, const wchar_t *container, DWORD flags,
                      const wchar_t **name) {
  const wchar_t *const names[] = {kEnhanced, kPrototype};
  for (const wchar_t *candidate : names) {
    if (CryptAcquireContextW(provider, container, candidate, PROV_RSA_AES, flags)) {
      if (name) *name = candidate;
      return 1;
    }
  }
  *provider = 0;
  return 0;
}

// PLAINTEXTKEYBLOB header and size of an AES-256 key; the key bytes follow.
void WriteKeyBlobHeader(uint8_t *blob) {
  const BLOBHEADER header = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_AES_256};
  const DWORD keySize = 32;
  memcpy(blob, &header, sizeof(header));
  memcpy(blob + 8, &keySize, 4);
}

}  // namespace

void CloseIfOpen(HANDLE *file) {
  if (*file && *file != INVALID_HANDLE_VALUE) CloseHandle(*file);
  *file = nullptr;
}

int ReadFull(HANDLE file, uint8_t *buffer, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    DWORD got = 0;
    if (!ReadFile(file, buffer + done, length - done, &got, nullptr) || got == 0) return 0;
    done += got;
  }
  return 1;
}

int WriteFull(HANDLE file, const uint8_t *buffer, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    DWORD put = 0;
    if (!WriteFile(file, buffer + done, length - done, &put, nullptr) || put == 0) return 0;
    done += put;
  }
  return 1;
}

AesKeyHolder::AesKeyHolder()
    : ready(0), provider(0), key(0), providerName(nullptr), blobLoaded(0), blob{}, file(nullptr),
      remainingCipher(0), remainingPlain(0) {
  WriteKeyBlobHeader(blob);
}

AesKeyHolder::~AesKeyHolder() {
  DestroyKey();
  if (provider) CryptReleaseContext(provider, 0);
  provider = 0;
  ready = 0;
  CloseFile();
  ClearKeyBytes();
}

void AesKeyHolder::DestroyKey() {
  if (key) CryptDestroyKey(key);
  key = 0;
}

void AesKeyHolder::CloseFile() { CloseIfOpen(&file); }

void AesKeyHolder::ClearKeyBytes() {
  OPENSSL_cleanse(blob + 12, 32);
  blobLoaded = 0;
}

RandomSource::RandomSource() : provider(0), hashAlg(0), hashLength(0), result(0) {}
RandomSource::~RandomSource() { Release(); }
void RandomSource::Release() {
  if (provider) CryptReleaseContext(provider, 0);
  provider = 0;
}

int ProviderHasSha256(HCRYPTPROV provider) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) return 0;
  CryptDestroyHash(hash);
  return 1;
}

int AcquireHashProvider(HCRYPTPROV *provider, ALG_ID *alg, DWORD *hashLength) {
  *provider = 0;
  *alg = CALG_SHA1;
  *hashLength = 20;
  HCRYPTPROV first = 0;
  if (AcquireNamed(kEnhanced, &first) && ProviderHasSha256(first)) {
    *provider = first;
    *alg = CALG_SHA_256;
    *hashLength = 32;
    return 1;
  }
  HCRYPTPROV second = 0;
  if (AcquireNamed(kPrototype, &second) && ProviderHasSha256(second)) {
    if (first) CryptReleaseContext(first, 0);
    *provider = second;
    *alg = CALG_SHA_256;
    *hashLength = 32;
    return 1;
  }
  if (first) {
    if (second) CryptReleaseContext(second, 0);
    *provider = first;
    return 1;
  }
  if (second) {
    *provider = second;
    return 1;
  }
  return 0;
}

int AcquireProviderByName(const wchar_t *name, HCRYPTPROV *slot) {
  if (!name || !slot) return 0;
  if (*slot) CryptReleaseContext(*slot, 0);
  *slot = 0;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, nullptr, name, PROV_RSA_AES, kProviderFlags)) return 0;
  if (!ProviderHasSha256(provider)) {
    CryptReleaseContext(provider, 0);
    return 0;
  }
  *slot = provider;
  return 1;
}

int AcquireKeyContainer(HCRYPTPROV *slot, const wchar_t *container, int deleteContainer) {
  if (!slot || !container) return 0;
  *slot = 0;
  const DWORD flags = deleteContainer ? kContainerDeleteFlags : kProviderFlags;
  HCRYPTPROV provider = 0;
  if (!AcquireAesContext(&provider, container, flags, nullptr)) return 0;
  // A deleted container has no context; whatever came back is not one.
  *slot = deleteContainer ? 0 : provider;
  return 1;
}

int MakeKeyContainerName(wchar_t *buffer, uint32_t capacity) {
  static const wchar_t kPrefix[] = L"QZ_KEY_";
  constexpr uint32_t kPrefixChars = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
  constexpr uint32_t kRandomChars = kContainerNameChars - kPrefixChars - 1;
  if (!buffer || capacity < kContainerNameChars) return 0;
  RandomSource source;
  uint8_t drawn[kRandomChars];
  if (!RandomSourceAcquire(&source) || !RandomFill(&source, drawn, kRandomChars)) return 0;
  for (uint32_t i = 0; i < kPrefixChars; ++i) buffer[i] = kPrefix[i];
  // A zero would end the name early.
  for (uint32_t i = 0; i < kRandomChars; ++i) {
    buffer[kPrefixChars + i] = wchar_t(drawn[i] ? drawn[i] : 1);
  }
  buffer[kContainerNameChars - 1] = L'\0';
  OPENSSL_cleanse(drawn, sizeof(drawn));
  return 1;
}

int AcquireAesProvider(AesKeyHolder *holder) {
  if (!holder) return 0;
  if (!holder->provider &&
      !AcquireAesContext(&holder->provider, nullptr, kProviderFlags, &holder->providerName)) {
    return 0;
  }
  holder->DestroyKey();
  holder->CloseFile();
  holder->ready = 1;
  return 1;
}

int AesImportKey(AesKeyHolder *holder, const uint8_t *key, uint32_t length) {
  if (!holder || !holder->ready || !key || length != 32) return 0;
  holder->DestroyKey();
  if (holder->blobLoaded) holder->ClearKeyBytes();
  memcpy(holder->blob + 12, key, 32);
  holder->blobLoaded = 1;
  HCRYPTKEY imported = 0;
  if (!CryptImportKey(holder->provider, holder->blob, kKeyBlobSize, 0, 0, &imported)) return 0;
  holder->key = imported;
  return 1;
}

int SetKeyIv(AesKeyHolder *holder, const uint8_t *iv, uint32_t length, int random) {
  if (!holder || !holder->key) return 0;
  if (random && (!iv || length == 0)) {
    RandomSource source;
    if (!RandomSourceAcquire(&source)) return 0;
    void *drawn = nullptr;
    if (!GuardedAlloc(&drawn, 16, 0, kSiteIv)) return 0;
    uint8_t *bytes = static_cast<uint8_t *>(drawn);
    const int ok = RandomFill(&source, bytes, 16) &&
                   CryptSetKeyParam(holder->key, KP_IV, bytes, 0);
    GuardedFree(drawn);
    return ok ? 1 : 0;
  }
  if (!iv || (!random && length != 16) || length < 16) return 0;
  return CryptSetKeyParam(holder->key, KP_IV, iv, 0) ? 1 : 0;
}

int ReadKeyIv(HCRYPTKEY key, uint8_t *out, uint32_t length) {
  if (!key || !out || length < 16) return 0;
  DWORD size = length;
  return CryptGetKeyParam(key, KP_IV, out, &size, 0) && size == 16 ? 1 : 0;
}

int GetKeyIv(AesKeyHolder *holder, uint8_t *out, uint32_t length) {
  return holder ? ReadKeyIv(holder->key, out, length) : 0;
}

AesKeySlot::AesKeySlot() : provider(0), key(0) {}
AesKeySlot::~AesKeySlot() {
  if (key) CryptDestroyKey(key);
  if (provider) CryptReleaseContext(provider, 0);
}

int AesImportRawKey(AesKeySlot *slot, const uint8_t *key, uint32_t length) {
  if (!slot || !key || length != 32) return 0;
  if (!slot->provider &&
      !AcquireAesContext(&slot->provider, nullptr, kProviderFlags, nullptr)) {
    return 0;
  }
  if (slot->key) CryptDestroyKey(slot->key);
  slot->key = 0;
  uint8_t blob[kKeyBlobSize];
  WriteKeyBlobHeader(blob);
  memcpy(blob + 12, key, 32);
  HCRYPTKEY imported = 0;
  const BOOL ok = CryptImportKey(slot->provider, blob, kKeyBlobSize, 0, 0, &imported);
  OPENSSL_cleanse(blob, sizeof(blob));
  if (!ok) return 0;
  slot->key = imported;
  return 1;
}

int EncryptFileAppend(HCRYPTKEY key, const wchar_t *inputPath, const wchar_t *outputPath) {
  if (!key || !inputPath || !outputPath) return 0;
  HANDLE input = CreateFileW(inputPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    DeleteFileW(outputPath);  // no secure job without its content
    return 0;
  }
  // The output is the secure job the caller has just created: it is never
  // made here, so a path that vanished is not recreated behind its back.
  HANDLE output = CreateFileW(outputPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    DeleteFileW(outputPath);
    return 0;
  }
  void *buffer = nullptr;
  DWORD high = 0;
  const DWORD size = GetFileSize(input, &high);
  bool ok = !(size == INVALID_FILE_SIZE && GetLastError() != 0) && high == 0 &&
            SetFilePointer(output, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
            GuardedAlloc(&buffer, kFilePiece + 16, 0, kSiteFileBuffer);
  uint32_t remaining = size;
  while (ok && remaining > 0) {
    const uint32_t piece = remaining > kFilePiece ? kFilePiece : remaining;
    const BOOL final = remaining <= kFilePiece;
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    // A short read fails the call: no short or unpadded block is written.
    DWORD length = piece;
    ok = ReadFull(input, bytes, piece) &&
         CryptEncrypt(key, 0, final, 0, bytes, &length, kFilePiece + 16) &&
         WriteFull(output, bytes, length);
    remaining -= piece;
  }
  GuardedFree(buffer);
  CloseHandle(input);
  CloseHandle(output);
  if (!ok) {
    DeleteFileW(outputPath);
    return 0;
  }
  return 1;
}

int AesEncryptBlocks(AesKeyHolder *holder, const uint8_t *source, uint32_t length,
                     uint8_t *destination, uint32_t *destinationLength) {
  if (!holder || !holder->key || !source || !destination || !destinationLength ||
      length % 16 != 0 || length > *destinationLength) {
    return 0;
  }
  memmove(destination, source, length);
  DWORD size = length;
  if (!CryptEncrypt(holder->key, 0, FALSE, 0, destination, &size, *destinationLength)) {
    OPENSSL_cleanse(destination, *destinationLength);
    return 0;
  }
  *destinationLength = size;
  return 1;
}

int AesDecryptBlocks(AesKeyHolder *holder, const uint8_t *source, uint32_t length,
                     uint8_t *destination, uint32_t *destinationLength) {
  if (!holder || !holder->key || !source || !destination || !destinationLength ||
      length > *destinationLength) {
    return 0;
  }
  memmove(destination, source, length);
  DWORD size = length;
  if (!CryptDecrypt(holder->key, 0, length % 16 != 0, 0, destination, &size)) {
    OPENSSL_cleanse(destination, *destinationLength);
    return 0;
  }
  *destinationLength = size;
  return 1;
}

int RandomSourceAcquire(RandomSource *source) {
  if (!source) return 0;
  if (source->provider) {
    source->hashAlg = CALG_SHA1;
    source->hashLength = 20;
    return 1;
  }
  source->result = AcquireHashProvider(&source->provider, &source->hashAlg, &source->hashLength);
  return source->result;
}

int RandomFill(RandomSource *source, uint8_t *buffer, uint32_t length) {
  if (!source || !source->provider || !buffer) return 0;
  return CryptGenRandom(source->provider, length, buffer) ? 1 : 0;
}

}  // namespace secureprint
