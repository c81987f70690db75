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
  if (!data || size == 0) return 0;
  DATA_BLOB in{size, const_cast<BYTE *>(data)};
  DATA_BLOB entropy = EntropyBlob(entropy_);
  DWORD flags = ProtectFlags(keyType_);
  if (keyType_ == 1) trace.Log(kTraceInfo, __LINE__, L"Machine Flag set");
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, flags, &out)) {
    trace.Log(kTraceInfo, __LINE__, L"Data Extraction failed");
    return 0;
  }
  trace.Log(kTraceInfo, __LINE__, L"Data Extraction successful");
  BYTE *copy = CopyResult(out);
  DWORD copySize = out.cbData;
  ReleaseResult(out);  // the clear bytes are wiped before they are freed
  if (!copy) return 0;
  ClearBlob();
  blob_ = copy;
  blobSize_ = copySize;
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
