// The vault store provider: reads and writes one generic credential of the
// Windows Credential Manager, addressed by its target name, under the job
// user's identity. Reference-counted: the credential manager holds it.
#pragma once
#include <string>

#include "Shared/Common/Utils/UtilsLib/IDisposableImpl.h"
#include "winapi/winapi.h"

namespace Vantoro {

class VaultStoreProviderImpl : public IDisposableImpl {
 public:
  VaultStoreProviderImpl();
  ~VaultStoreProviderImpl() override;

  const char *GetTypeName() const override;

  HRESULT SetTargetName(const wchar_t *targetName);
  HRESULT SetUserName(const wchar_t *userName);
  HRESULT SetPassword(const wchar_t *password);
  // The token is not owned: it must stay valid while vault calls run.
  HRESULT SetUserToken(HANDLE token);
  // Duplicates the kept token into duplicate and impersonates it on the
  // calling thread; 1 or 0. A duplicate made stays for the caller to close.
  int GetUserToken(HANDLE *duplicate);

  // Each of these runs its Credential Manager call as the job user; when
  // the user cannot be impersonated the call is not made and the operation
  // fails (E_FAIL, 0 for the probe).
  HRESULT StoreCertInVault(const BYTE *blob, DWORD size);
  // The stored blob in a new array for the caller (array delete), only for
  // a credential whose user name equals the kept one exactly.
  HRESULT GetCertFromVault(BYTE **blob, DWORD *size);
  int IsTargetPresentInVault();
  HRESULT DeleteCertInVault();

  // Sets the target name "QZ.SEL.<user name>.<suffix>" and copies it into
  // target (targetChars characters with the terminator).
  HRESULT Initialize(const wchar_t *suffix, const wchar_t *userName, wchar_t *target,
                     DWORD targetChars);

 private:
  class Impersonation;

  std::wstring userName_;
  std::wstring targetName_;
  std::wstring password_;
  HANDLE userToken_ = nullptr;
};

}  // namespace Vantoro
