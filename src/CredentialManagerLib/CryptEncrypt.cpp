// DPAPI protection of one blob.
#include "src/CredentialManagerLib/CryptEncrypt.h"

#include <new>
#include <vector>

#include "src/CredentialManagerLib/CredTrace.h"
#include "src/CredentialManagerLib/DpapiBlob.h"
#include "winapi/utf16.h"

namespace Vantoro {

QZCryptEncrypt::QZCryptEncrypt(const char *entropy, DWORD keyType)
    : entropy_(entropy ? entropy : ""), keyType_(keyType) {
  VANTORO_TRACE(gSourceCryptEncrypt, L"Vantoro::QZCryptEncrypt::QZCryptEncrypt");
}

QZCryptEncrypt::~QZCryptEncrypt() {
  VANTORO_TRACE(gSourceCryptEncrypt, L"Vantoro::QZCryptEncrypt::~QZCryptEncrypt");
  ClearBlob();
  ClearText(entropy_);
}

int QZCryptEncrypt::EncryptBlob(const BYTE *data, DWORD size) {
  VANTORO_TRACE(gSourceCryptEncrypt, L"Vantoro::QZCryptEncrypt::EncryptBlob");
  static const DpapiMessages kMessages = {L"Using machine flag", L"Data insertion with key and string successful",
                                         L"Data insertion with key and string failed"};
  BYTE *result = nullptr;
  DWORD resultSize = 0;
  // A failure leaves the earlier blob as it was.
  if (!RunDpapi(true, entropy_, keyType_, data, size, result, resultSize, trace, kMessages))
    return 0;
  ClearBlob();
  blob_ = result;
  blobSize_ = resultSize;
  return 1;
}

int QZCryptEncrypt::EncryptBlobTostring(const BYTE *data, DWORD size) {
  VANTORO_TRACE(gSourceCryptEncrypt, L"Vantoro::QZCryptEncrypt::EncryptBlobTostring");
  if (!EncryptBlob(data, size)) return 0;
  const DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR;
  DWORD length = 0;
  CryptBinaryToStringW(blob_, blobSize_, kFlags, nullptr, &length);
  if (length == 0) return 1;
  std::vector<wchar_t> text;
  try {
    text.assign(length, 0);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  DWORD written = length;
  if (!CryptBinaryToStringW(blob_, blobSize_, kFlags, text.data(), &written)) return 0;
  // The text is kept as UTF-16LE bytes with its terminating zero character.
  BYTE *bytes = new (std::nothrow) BYTE[size_t(written) * 2 + 2];
  if (!bytes) return 0;
  winapi::Utf16Pack(text.data(), written, bytes);
  bytes[size_t(written) * 2] = 0;
  bytes[size_t(written) * 2 + 1] = 0;
  ClearBlob();
  blob_ = bytes;
  blobSize_ = written * 2;
  return 1;
}

DWORD QZCryptEncrypt::GetEncryptBlobSize() {
  VANTORO_TRACE(gSourceCryptEncrypt, L"Vantoro::QZCryptEncrypt::GetEncryptBlobSize");
  return blobSize_;
}

int QZCryptEncrypt::GetEncryptBlob(BYTE *buffer, DWORD bufferSize) {
  VANTORO_TRACE(gSourceCryptEncrypt, L"Vantoro::QZCryptEncrypt::GetEncryptBlob");
  if (!CopyBlobOut(blob_, blobSize_, buffer, bufferSize)) return 0;
  trace.Log(kTraceInfo, __LINE__, L"memcpy complete");
  return 1;
}

void QZCryptEncrypt::ClearBlob() {
  VANTORO_TRACE(gSourceCryptEncrypt, L"Vantoro::QZCryptEncrypt::ClearBlob");
  FreeBlob(blob_, blobSize_);
}

}  // namespace Vantoro
