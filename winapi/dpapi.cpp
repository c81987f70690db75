// The DPAPI stand-in: authenticated encryption under a per-user or machine key.
#include "winapi/dpapi.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "winapi/clear_secret.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/localmem.h"
#include "winapi/token.h"
#include "winapi/user_store.h"
#include "winapi/utf16.h"

namespace {

const uint8_t kMagic[4] = {'R', 'X', 'D', 'P'};
const uint8_t kVersion = 1;
const size_t kKeySize = 32;
const size_t kNonceSize = 12;
const size_t kTagSize = 16;
const size_t kFixedHeader = 4 + 1 + 1 + 4;

// A key that is wiped when it goes out of scope.
struct Key {
  uint8_t bytes[kKeySize];
  ~Key() { winapi::ClearSecret(bytes, sizeof(bytes)); }
};

// The key of the caller's user or of the machine; with create, made on
// first use. 0 or a Win32 error.
DWORD LoadKey(bool machine, bool create, Key &key) {
  winapi::SystemHeapScope heap;
  std::string folder;
  DWORD error = machine ? winapi::MachineStoreFolder("dpapi", folder)
                        : winapi::UserStoreFolder(winapi::CurrentUserName(), "dpapi", folder);
  if (error != 0) return error;
  std::string path = folder + "/master.key";
  std::vector<uint8_t> stored;
  error = winapi::ReadPrivateFile(path, kKeySize, stored);
  if (error == ERROR_FILE_NOT_FOUND && create) {
    if (RAND_bytes(key.bytes, kKeySize) != 1) return ERROR_GEN_FAILURE;
    error = winapi::CreatePrivateFile(path, key.bytes, kKeySize);
    if (error == 0) return 0;
    // Another caller made it first: use theirs.
    if (error == ERROR_FILE_EXISTS) error = winapi::ReadPrivateFile(path, kKeySize, stored);
  }
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_DATA;  // no key: nothing of ours
  if (error != 0) return error;
  if (stored.size() != kKeySize) error = ERROR_INVALID_DATA;
  else memcpy(key.bytes, stored.data(), kKeySize);
  winapi::ClearSecret(stored.data(), stored.size());
  return error;
}

bool ValidBlob(const DATA_BLOB *blob) {
  return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr);
}

// Runs AES-256-GCM one way over in, with the header and entropy as
// authenticated data. Encrypting writes the tag to tag; decrypting checks it.
bool Gcm(bool encrypt, const Key &key, const uint8_t *nonce, const uint8_t *header,
         size_t headerSize, const DATA_BLOB *entropy, const uint8_t *in, size_t size,
         uint8_t *out, uint8_t *tag) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes, nonce, encrypt) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, header, int(headerSize)) == 1;
  if (ok && entropy && entropy->cbData)
    ok = EVP_CipherUpdate(ctx, nullptr, &n, entropy->pbData, int(entropy->cbData)) == 1;
  if (ok && size) ok = EVP_CipherUpdate(ctx, out, &n, in, int(size)) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + size, &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void PutLe32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t *at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" BOOL WINAPI CryptProtectData(DATA_BLOB *dataIn, LPCWSTR description,
                                        DATA_BLOB *optionalEntropy, PVOID reserved,
                                        CRYPTPROTECT_PROMPTSTRUCT *prompt, DWORD flags,
                                        DATA_BLOB *dataOut) {
  (void)prompt;
  if (!ValidBlob(dataIn) || !dataOut || reserved != nullptr ||
      (optionalEntropy && !ValidBlob(optionalEntropy)))
    return Fail(ERROR_INVALID_PARAMETER);
  const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  size_t descriptionUnits = description ? winapi::Utf16Length(description) : 0;
  size_t headerSize = kFixedHeader + 2 * descriptionUnits;
  size_t total = headerSize + kNonceSize + size_t(dataIn->cbData) + kTagSize;
  if (descriptionUnits > 0xFFFF || total > 0x7FFFFFFF || total < dataIn->cbData)
    return Fail(ERROR_INVALID_PARAMETER);

  Key key;
  DWORD error = LoadKey(machine, true, key);
  if (error != 0) return Fail(error);
  uint8_t *blob = static_cast<uint8_t *>(LocalAlloc(LMEM_FIXED, total));
  if (!blob) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  memcpy(blob, kMagic, 4);
  blob[4] = kVersion;
  blob[5] = machine ? 1 : 0;
  PutLe32(blob + 6, uint32_t(2 * descriptionUnits));
  if (descriptionUnits) winapi::Utf16Pack(description, descriptionUnits, blob + kFixedHeader);
  uint8_t *nonce = blob + headerSize;
  uint8_t *cipher = nonce + kNonceSize;
  uint8_t *tag = cipher + dataIn->cbData;
  if (RAND_bytes(nonce, int(kNonceSize)) != 1 ||
      !Gcm(true, key, nonce, blob, headerSize, optionalEntropy, dataIn->pbData, dataIn->cbData,
           cipher, tag)) {
    LocalFree(blob);
    return Fail(ERROR_GEN_FAILURE);
  }
  dataOut->cbData = DWORD(total);
  dataOut->pbData = blob;
  return TRUE;
}

extern "C" BOOL WINAPI CryptUnprotectData(DATA_BLOB *dataIn, LPWSTR *description,
                                          DATA_BLOB *optionalEntropy, PVOID reserved,
                                          CRYPTPROTECT_PROMPTSTRUCT *prompt, DWORD flags,
                                          DATA_BLOB *dataOut) {
  (void)prompt;
  (void)flags;  // the blob itself says whose key protects it
  if (!ValidBlob(dataIn) || !dataOut || reserved != nullptr ||
      (optionalEntropy && !ValidBlob(optionalEntropy)))
    return Fail(ERROR_INVALID_PARAMETER);
  const uint8_t *blob = dataIn->pbData;
  size_t size = dataIn->cbData;
  if (size < kFixedHeader + kNonceSize + kTagSize || memcmp(blob, kMagic, 4) != 0 ||
      blob[4] != kVersion || blob[5] > 1)
    return Fail(ERROR_INVALID_DATA);
  size_t descriptionBytes = GetLe32(blob + 6);
  if ((descriptionBytes & 1) || descriptionBytes > size - kFixedHeader - kNonceSize - kTagSize)
    return Fail(ERROR_INVALID_DATA);
  size_t headerSize = kFixedHeader + descriptionBytes;
  size_t clearSize = size - headerSize - kNonceSize - kTagSize;

  Key key;
  DWORD error = LoadKey(blob[5] == 1, false, key);
  if (error != 0) return Fail(error);
  // One byte more than needed, so that an empty result is a real block.
  uint8_t *clear = static_cast<uint8_t *>(LocalAlloc(LMEM_FIXED, clearSize + 1));
  if (!clear) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  const uint8_t *nonce = blob + headerSize;
  uint8_t tag[kTagSize];
  memcpy(tag, nonce + kNonceSize + clearSize, kTagSize);
  if (!Gcm(false, key, nonce, blob, headerSize, optionalEntropy, nonce + kNonceSize, clearSize,
           clear, tag)) {
    winapi::ClearSecret(clear, clearSize + 1);
    LocalFree(clear);
    return Fail(ERROR_INVALID_DATA);
  }
  if (description) {
    size_t units = descriptionBytes / 2;
    wchar_t *text = static_cast<wchar_t *>(LocalAlloc(LMEM_FIXED, (units + 1) * sizeof(wchar_t)));
    if (!text) {
      winapi::ClearSecret(clear, clearSize + 1);
      LocalFree(clear);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    winapi::Utf16Unpack(blob + kFixedHeader, units, text);
    text[units] = 0;
    *description = text;
  }
  dataOut->cbData = DWORD(clearSize);
  dataOut->pbData = clear;
  return TRUE;
}
