// DPAPI unprotection of one blob, with wiped copies of the clear bytes.
#include "src/CredentialManagerLib/CryptDecrypt.h"

#include <new>

#include "src/CredentialManagerLib/CredTrace.h"
#include "src/CredentialManagerLib/DpapiBlob.h"

namespace Vantoro {

QZCryptDecrypt::QZCryptDecrypt(const char *entropy, DWORD keyType)
    : entropy_(entropy ? entropy : ""), keyType_(keyType) {
  VANTORO_TRACE(gSourceCryptDecrypt, L"Vantoro::QZCryptDecrypt::QZCryptDecrypt");
}

QZCryptDecrypt::~QZCryptDecrypt() {
  VANTORO_TRACE(gSourceCryptDecrypt, L"Vantoro::QZCryptDecrypt::~QZCryptDecrypt");
  ClearBlob();
  ClearText(entropy_);
}

int QZCryptDecrypt::DecryptBlob(const BYTE *data, DWORD size) {
  VANTORO_TRACE(gSourceCryptDecrypt, L"Vantoro::QZCryptDecrypt::DecryptBlob");
  static const DpapiMessages kMessages = {L"Machine Flag set", L"Data Extraction successful",
                                         L"Data Extraction failed"};
  BYTE *result = nullptr;
  DWORD resultSize = 0;
  // A failure leaves the earlier blob as it was.
  if (!RunDpapi(false, entropy_, keyType_, data, size, result, resultSize, trace, kMessages))
    return 0;
  ClearBlob();
  blob_ = result;
  blobSize_ = resultSize;
  return 1;
}

int QZCryptDecrypt::DecryptStringBlob(const wchar_t *text, DWORD length) {
  VANTORO_TRACE(gSourceCryptDecrypt, L"Vantoro::QZCryptDecrypt::DecryptStringBlob");
  if (!text || length == 0) return 0;
  DWORD size = 0;
  CryptStringToBinaryW(text, length, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr);
  if (size == 0) return 0;
  BYTE *bytes = new (std::nothrow) BYTE[size];
  if (!bytes) return 0;
  int result = 0;
  if (CryptStringToBinaryW(text, length, CRYPT_STRING_BASE64, bytes, &size, nullptr, nullptr))
    result = DecryptBlob(bytes, size);
  delete[] bytes;
  return result;
}

DWORD QZCryptDecrypt::GetDecryptBlobSize() {
  VANTORO_TRACE(gSourceCryptDecrypt, L"Vantoro::QZCryptDecrypt::GetDecryptBlobSize");
  return blobSize_;
}

int QZCryptDecrypt::GetDecryptBlob(BYTE *buffer, DWORD bufferSize) {
  VANTORO_TRACE(gSourceCryptDecrypt, L"Vantoro::QZCryptDecrypt::GetDecryptBlob");
  if (!CopyBlobOut(blob_, blobSize_, buffer, bufferSize)) return 0;
  trace.Log(kTraceInfo, __LINE__, L"memcpy complete");
  return 1;
}

void QZCryptDecrypt::ClearBlob() {
  VANTORO_TRACE(gSourceCryptDecrypt, L"Vantoro::QZCryptDecrypt::ClearBlob");
  FreeBlob(blob_, blobSize_);
}

}  // namespace Vantoro
