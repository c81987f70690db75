// The credential manager's implementation class behind ICredentialManager.
#pragma once
#include <string>

#include "src/CredentialManagerLib/CredentialManagerLib.h"

namespace Vantoro {

class VaultStoreProviderImpl;
class QZCryptEncrypt;
class QZCryptDecrypt;

// Where the default entropy can be set: under HKEY_LOCAL_MACHINE, a REG_SZ
// value of ASCII text. Whatever writes the PIN credentials must use the same.
extern const wchar_t kEntropySettingKey[];
extern const char kEntropySettingValue[];
extern const char kDefaultStoreEntropy[];

class CredentialManagerImpl : public ICredentialManager {
 public:
  CredentialManagerImpl();
  ~CredentialManagerImpl() override;
  CredentialManagerImpl(const CredentialManagerImpl &) = delete;
  CredentialManagerImpl &operator=(const CredentialManagerImpl &) = delete;

  HRESULT EncryptAndStoreBlob(const BYTE *data, DWORD size) override;
  HRESULT RetrieveAndDecryptBlob(BYTE **data, DWORD *size) override;
  HRESULT DeleteEntryInCredManager() override;
  HRESULT SetTargetName(const wchar_t *targetName) override;
  HRESULT SetUsername(const wchar_t *userName) override;
  HRESULT SetUserToken(HANDLE token) override;
  int IsTargetPresentInCredManager() override;
  HRESULT SetEncryptionKeyType(DWORD keyType) override;
  // Replaces the entropy with the text's bytes (E_FAIL for null).
  virtual HRESULT SetStoreEntropy(const char *entropy);

  // Whether the constructor could make the vault store provider.
  bool HasProvider() const { return provider_ != nullptr; }

 private:
  VaultStoreProviderImpl *provider_ = nullptr;
  QZCryptEncrypt *encrypt_ = nullptr;
  QZCryptDecrypt *decrypt_ = nullptr;
  std::string entropy_;
  DWORD keyType_ = 0;
};

}  // namespace Vantoro
