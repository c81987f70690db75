// The parts both DPAPI workers share: the entropy blob, the kept copy of a
// result and its release.
#pragma once
#include <string>

#include "winapi/winapi.h"

namespace Vantoro {

// The entropy text's bytes, without a terminating zero.
DATA_BLOB EntropyBlob(const std::string &entropy);

// The DPAPI flags for a key type: the machine key for 1, else the user's.
DWORD ProtectFlags(DWORD keyType);

// A new array of size + 1 bytes holding the result's bytes and a zero;
// null when it cannot be allocated.
BYTE *CopyResult(const DATA_BLOB &result);

// Wipes the result DPAPI handed out and returns it with LocalFree.
void ReleaseResult(DATA_BLOB &result);

// Clears bufferSize + 1 bytes and copies the blob; 0 for a null buffer or
// one smaller than the blob.
int CopyBlobOut(const BYTE *blob, DWORD blobSize, BYTE *buffer, DWORD bufferSize);

// Wipes and frees a kept blob; the blob is then null with size 0.
void FreeBlob(BYTE *&blob, DWORD &size);

// Wipes a copied entropy text.
void ClearText(std::string &text);

}  // namespace Vantoro
