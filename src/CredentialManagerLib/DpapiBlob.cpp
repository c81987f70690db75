#include "src/CredentialManagerLib/DpapiBlob.h"

#include <cstring>
#include <new>

#include "src/CredentialManagerLib/CredTrace.h"
#include "winapi/localmem.h"

namespace Vantoro {

DATA_BLOB EntropyBlob(const std::string &entropy) {
  return DATA_BLOB{DWORD(entropy.size()),
                   reinterpret_cast<BYTE *>(const_cast<char *>(entropy.data()))};
}

DWORD ProtectFlags(DWORD keyType) {
  return keyType == 1 ? CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE
                      : CRYPTPROTECT_UI_FORBIDDEN;
}

BYTE *CopyResult(const DATA_BLOB &result) {
  BYTE *copy = new (std::nothrow) BYTE[size_t(result.cbData) + 1];
  if (!copy) return nullptr;
  memset(copy, 0, size_t(result.cbData) + 1);
  if (result.cbData) memcpy(copy, result.pbData, result.cbData);
  return copy;
}

void ReleaseResult(DATA_BLOB &result) {
  ClearSecret(result.pbData, result.cbData);
  LocalFree(result.pbData);
  result.pbData = nullptr;
  result.cbData = 0;
}

int CopyBlobOut(const BYTE *blob, DWORD blobSize, BYTE *buffer, DWORD bufferSize) {
  if (!buffer || bufferSize < blobSize) return 0;
  memset(buffer, 0, size_t(bufferSize) + 1);
  if (blobSize) memcpy(buffer, blob, blobSize);
  return 1;
}

void FreeBlob(BYTE *&blob, DWORD &size) {
  if (blob) {
    ClearSecret(blob, size);
    delete[] blob;
  }
  blob = nullptr;
  size = 0;
}

void ClearText(std::string &text) {
  if (!text.empty()) ClearSecret(&text[0], text.size());
  text.clear();
}

}  // namespace Vantoro
