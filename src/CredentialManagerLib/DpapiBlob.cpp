// What both DPAPI workers share: the entropy blob and the kept copy of a
// result.
#include "src/CredentialManagerLib/DpapiBlob.h"

#include <cstring>
#include <new>

#include "src/CredentialManagerLib/CredTrace.h"
#include "winapi/localmem.h"

namespace Vantoro {

namespace {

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

}  // namespace

int RunDpapi(bool protect, const std::string &entropy, DWORD keyType, const BYTE *data,
             DWORD size, BYTE *&result, DWORD &resultSize, RVLogging::CLogFunction &trace,
             const DpapiMessages &messages) {
  if (!data || size == 0) return 0;
  DATA_BLOB in{size, const_cast<BYTE *>(data)};
  DATA_BLOB extra = EntropyBlob(entropy);
  DWORD flags = ProtectFlags(keyType);
  if (keyType == 1) trace.Log(kTraceInfo, __LINE__, messages.machineKey);
  DATA_BLOB out{};
  BOOL done = protect ? CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, flags, &out)
                      : CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, flags, &out);
  if (!done) {
    trace.Log(kTraceInfo, __LINE__, messages.failed);
    return 0;
  }
  trace.Log(kTraceInfo, __LINE__, messages.succeeded);
  // DPAPI's own result is wiped once it is copied.
  result = CopyResult(out);
  resultSize = out.cbData;
  ReleaseResult(out);
  return result != nullptr;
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
