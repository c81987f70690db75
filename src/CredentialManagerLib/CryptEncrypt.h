// DPAPI protection of one blob: made with the caller's entropy text and key
// type, protects once and hands out copies of the protected bytes.
#pragma once
#include <string>

#include "winapi/winapi.h"

namespace Vantoro {

class QZCryptEncrypt {
 public:
  // keyType 1 protects with the machine key, any other value with the
  // calling user's key. A null entropy is an empty one.
  QZCryptEncrypt(const char *entropy, DWORD keyType);
  virtual ~QZCryptEncrypt();
  QZCryptEncrypt(const QZCryptEncrypt &) = delete;
  QZCryptEncrypt &operator=(const QZCryptEncrypt &) = delete;

  // 1 when the bytes were protected; a failure keeps the earlier blob.
  int EncryptBlob(const BYTE *data, DWORD size);
  // As EncryptBlob, then the blob becomes its Base64 text (UTF-16LE bytes,
  // lines ended by LF, followed by a zero character).
  int EncryptBlobTostring(const BYTE *data, DWORD size);
  DWORD GetEncryptBlobSize();
  // Clears bufferSize + 1 bytes of the buffer (it must hold that many) and
  // copies the blob to its start; 0 for a null or too small buffer.
  int GetEncryptBlob(BYTE *buffer, DWORD bufferSize);
  void ClearBlob();

 private:
  std::string entropy_;
  DWORD keyType_;
  BYTE *blob_ = nullptr;
  DWORD blobSize_ = 0;
};

}  // namespace Vantoro
