// The credential manager behind ICredentialManager: the store entropy setting,
// and secrets kept through the vault store provider under DPAPI.
#include "src/CredentialManagerLib/CredentialManagerLibImpl.h"

#include <cstring>
#include <new>

#include "src/CredentialManagerLib/CredTrace.h"
#include "src/CredentialManagerLib/CryptDecrypt.h"
#include "src/CredentialManagerLib/CryptEncrypt.h"
#include "src/CredentialManagerLib/DpapiBlob.h"
#include "src/CredentialManagerLib/VaultStoreProviderImpl.h"

namespace Vantoro {

const wchar_t kEntropySettingKey[] = L"SOFTWARE\\QZ\\Vantoro\\CredentialManager";
const char kEntropySettingValue[] = "StoreEntropy";
// 21 ASCII letters; the PIN credentials the job end reads are protected
// with it unless the setting names another.
const char kDefaultStoreEntropy[] = "QZVantoroSecurePinJob";

namespace {

// The entropy setting when it is a non-empty text, else the default.
std::string StoreEntropySetting() {
  std::string entropy = kDefaultStoreEntropy;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEntropySettingKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return entropy;
  char text[256] = {};
  DWORD type = 0;
  DWORD bytes = sizeof(text) - 1;
  if (RegQueryValueExA(key, kEntropySettingValue, nullptr, &type, reinterpret_cast<BYTE *>(text),
                       &bytes) == ERROR_SUCCESS &&
      type == REG_SZ && text[0] != 0)
    entropy.assign(text, strnlen(text, bytes));
  ClearSecret(text, sizeof(text));
  RegCloseKey(key);
  return entropy;
}

// A worker, or null when it cannot be made: its construction copies the
// entropy, and a copy that cannot be allocated counts as a worker that
// could not be created (the operation then releases what it holds).
template <class Worker>
Worker *NewWorker(const std::string &entropy, DWORD keyType) {
  try {
    return new (std::nothrow) Worker(entropy.c_str(), keyType);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

CredentialManagerImpl::CredentialManagerImpl() : entropy_(StoreEntropySetting()) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::CredentialManagerImpl");
  provider_ = new (std::nothrow) VaultStoreProviderImpl();
  if (!provider_) return;
  try {
    provider_->AddRef();
  } catch (const std::bad_alloc &) {
    // Without its reference the provider is nobody's: end it here, and the
    // factory reports the manager as not made.
    delete provider_;
    provider_ = nullptr;
  }
}

CredentialManagerImpl::~CredentialManagerImpl() {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::~CredentialManagerImpl");
  if (provider_) provider_->Dispose();
  provider_ = nullptr;
  ClearText(entropy_);
}

HRESULT CredentialManagerImpl::EncryptAndStoreBlob(const BYTE *data, DWORD size) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::EncryptAndStoreBlob");
  HRESULT result = E_FAIL;
  if (!data || size == 0) return result;
  encrypt_ = NewWorker<QZCryptEncrypt>(entropy_, keyType_);
  if (!encrypt_) {
    trace.Log(kTraceError, __LINE__,
              L"CredentialManagerImpl::EncryptAndStoreBlob Failed to create instance");
    return E_FAIL;
  }
  trace.Log(kTraceInfo, __LINE__, L"CredentialManagerImpl::EncryptAndStoreBlob instance created");
  if (!encrypt_->EncryptBlob(data, size)) {
    trace.Log(kTraceError, __LINE__,
              L"CredentialManagerImpl::EncryptAndStoreBlob Failed Data insertion");
  } else {
    DWORD protectedSize = encrypt_->GetEncryptBlobSize();
    BYTE *buffer = new (std::nothrow) BYTE[size_t(protectedSize) + 1];
    if (!buffer) {
      trace.Log(kTraceError, __LINE__,
                L"CredentialManagerImpl::EncryptAndStoreBlob Failed to allocate memory to store "
                L"encrypted BLOB");
    } else {
      if (!encrypt_->GetEncryptBlob(buffer, protectedSize)) {
        trace.Log(kTraceError, __LINE__,
                  L"CredentialManagerImpl::EncryptAndStoreBlob Failed to Get Data for insertion");
      } else {
        trace.Log(kTraceInfo, __LINE__,
                  L"CredentialManagerImpl::EncryptAndStoreBlob Data insertion in Cred Manager");
        result = provider_->StoreCertInVault(buffer, protectedSize);
      }
      FreeBlob(buffer, protectedSize);
    }
  }
  delete encrypt_;
  encrypt_ = nullptr;
  return result;
}

HRESULT CredentialManagerImpl::RetrieveAndDecryptBlob(BYTE **data, DWORD *size) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::RetrieveAndDecryptBlob");
  if (!data || !size) {
    trace.Log(kTraceError, __LINE__,
              L"CredentialManagerImpl::RetrieveAndDecryptBlob called without out-parameters");
    return E_FAIL;
  }
  BYTE *blob = nullptr;
  DWORD blobSize = 0;
  HRESULT result = provider_->GetCertFromVault(&blob, &blobSize);
  if (result != S_OK) {
    trace.Log(kTraceError, __LINE__,
              L"CredentialManagerImpl::RetrieveAndDecryptBlob Failed to read credential");
    return result;
  }
  // The read succeeded: from here the result is S_OK and the clear data is
  // reported through the out-parameters only.
  if (!blob) return S_OK;
  if (blobSize == 0) {
    FreeBlob(blob, blobSize);
    return S_OK;
  }
  decrypt_ = NewWorker<QZCryptDecrypt>(entropy_, keyType_);
  if (!decrypt_) {
    trace.Log(kTraceError, __LINE__,
              L"CredentialManagerImpl::RetrieveAndDecryptBlob Failed to create instance");
  } else {
    trace.Log(kTraceInfo, __LINE__,
              L"CredentialManagerImpl::RetrieveAndDecryptBlob instance created");
    if (!decrypt_->DecryptBlob(blob, blobSize)) {
      trace.Log(kTraceError, __LINE__,
                L"CredentialManagerImpl::RetrieveAndDecryptBlob Failed to extract data");
    } else {
      *size = decrypt_->GetDecryptBlobSize();
      trace.Log(kTraceInfo, __LINE__,
                L"CredentialManagerImpl::RetrieveAndDecryptBlob decrypted BLOB");
      *data = new (std::nothrow) BYTE[size_t(*size) + 1];
      if (!*data) {
        trace.Log(kTraceError, __LINE__,
                  L"CredentialManagerImpl::RetrieveAndDecryptBlob Failed to allocate memory to "
                  L"store decrypted BLOB");
      } else if (decrypt_->GetDecryptBlob(*data, *size)) {
        trace.Log(kTraceInfo, __LINE__,
                  L"CredentialManagerImpl::RetrieveAndDecryptBlob data extraction successful");
      } else {
        trace.Log(kTraceError, __LINE__,
                  L"CredentialManagerImpl::RetrieveAndDecryptBlob data extraction failed");
      }
    }
    delete decrypt_;  // wipes its copy of the clear bytes
    decrypt_ = nullptr;
  }
  FreeBlob(blob, blobSize);
  return S_OK;
}

HRESULT CredentialManagerImpl::DeleteEntryInCredManager() {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::DeleteEntryInCredManager");
  return provider_->DeleteCertInVault();
}

HRESULT CredentialManagerImpl::SetTargetName(const wchar_t *targetName) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl, L"Vantoro::CredentialManagerImpl::SetTargetName");
  return provider_->SetTargetName(targetName);
}

HRESULT CredentialManagerImpl::SetUsername(const wchar_t *userName) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl, L"Vantoro::CredentialManagerImpl::SetUsername");
  return provider_->SetUserName(userName);
}

HRESULT CredentialManagerImpl::SetUserToken(HANDLE token) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl, L"Vantoro::CredentialManagerImpl::SetUserToken");
  return provider_->SetUserToken(token);
}

int CredentialManagerImpl::IsTargetPresentInCredManager() {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::IsTargetPresentInCredManager");
  return provider_->IsTargetPresentInVault();
}

HRESULT CredentialManagerImpl::SetEncryptionKeyType(DWORD keyType) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::SetEncryptionKeyType");
  keyType_ = keyType;
  return S_OK;
}

HRESULT CredentialManagerImpl::SetStoreEntropy(const char *entropy) {
  VANTORO_TRACE(gSourceCredentialManagerLibImpl,
                L"Vantoro::CredentialManagerImpl::SetStoreEntropy");
  if (!entropy) return E_FAIL;
  ClearText(entropy_);
  entropy_ = entropy;
  return S_OK;
}

}  // namespace Vantoro
