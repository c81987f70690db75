// The parts both DPAPI workers share: the entropy blob, the kept copy of a
// result and its release.
#pragma once
#include <string>

#include "logging/LogFunction.h"
#include "winapi/winapi.h"

namespace Vantoro {

// The messages one worker writes around its DPAPI call.
struct DpapiMessages {
  const wchar_t *machineKey;
  const wchar_t *succeeded;
  const wchar_t *failed;
};

// Protects (or unprotects) the bytes with the entropy and key type; on
// success result receives a new array with the result's bytes followed by
// a zero byte. 1 or 0.
int RunDpapi(bool protect, const std::string &entropy, DWORD keyType, const BYTE *data,
             DWORD size, BYTE *&result, DWORD &resultSize, RVLogging::CLogFunction &trace,
             const DpapiMessages &messages);

// Clears bufferSize + 1 bytes and copies the blob; 0 for a null buffer or
// one smaller than the blob.
int CopyBlobOut(const BYTE *blob, DWORD blobSize, BYTE *buffer, DWORD bufferSize);

// Wipes and frees a kept blob; the blob is then null with size 0.
void FreeBlob(BYTE *&blob, DWORD &size);

// Wipes a copied entropy text.
void ClearText(std::string &text);

}  // namespace Vantoro
