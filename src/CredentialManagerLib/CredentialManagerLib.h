// The credential library's front: a secret kept in the Windows Credential
// Manager as a generic credential whose blob is protected with DPAPI, and
// read back in the clear. Byte arrays it hands out belong to the caller,
// who frees them with the array form of delete.
#pragma once
#include "winapi/winapi.h"

namespace Vantoro {

class ICredentialManager {
 public:
  virtual ~ICredentialManager() = default;
  virtual HRESULT EncryptAndStoreBlob(const BYTE *data, DWORD size) = 0;
  // On S_OK, data may receive a new array of *size + 1 bytes whose last
  // byte is zero; a blob that cannot be unprotected leaves both untouched.
  virtual HRESULT RetrieveAndDecryptBlob(BYTE **data, DWORD *size) = 0;
  virtual HRESULT DeleteEntryInCredManager() = 0;
  virtual HRESULT SetTargetName(const wchar_t *targetName) = 0;
  virtual HRESULT SetUsername(const wchar_t *userName) = 0;
  // The job user's token; not owned, it must outlive the vault calls.
  virtual HRESULT SetUserToken(HANDLE token) = 0;
  // 1 when a generic credential with the target name exists, else 0.
  virtual int IsTargetPresentInCredManager() = 0;
  // 1: the machine key; any other value: the user's key.
  virtual HRESULT SetEncryptionKeyType(DWORD keyType) = 0;
};

// Null when the object cannot be allocated.
ICredentialManager *CreateCredentialManager();
// E_FAIL for null; the pointer is invalid afterwards.
HRESULT DisposeCredentialManager(ICredentialManager *manager);

}  // namespace Vantoro
