// DPAPI unprotection of one blob: made with the entropy text and key type
// the blob was protected with, unprotects once and hands out copies of the
// clear bytes, which it wipes when it lets them go.
#pragma once
#include <string>

#include "winapi/winapi.h"

namespace Vantoro {

class QZCryptDecrypt {
 public:
  QZCryptDecrypt(const char *entropy, DWORD keyType);
  virtual ~QZCryptDecrypt();
  QZCryptDecrypt(const QZCryptDecrypt &) = delete;
  QZCryptDecrypt &operator=(const QZCryptDecrypt &) = delete;

  // 1 when the blob was unprotected; a failure keeps the earlier result.
  int DecryptBlob(const BYTE *data, DWORD size);
  // The blob as Base64 text (length in characters).
  int DecryptStringBlob(const wchar_t *text, DWORD length);
  DWORD GetDecryptBlobSize();
  // Clears bufferSize + 1 bytes of the buffer (it must hold that many) and
  // copies the clear bytes to its start; 0 for a null or too small buffer.
  int GetDecryptBlob(BYTE *buffer, DWORD bufferSize);
  void ClearBlob();

 private:
  std::string entropy_;
  DWORD keyType_;
  BYTE *blob_ = nullptr;
  DWORD blobSize_ = 0;
};

}  // namespace Vantoro
