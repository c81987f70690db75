// The vault store provider: one generic credential read and written under the
// job user's identity.
#include "src/CredentialManagerLib/VaultStoreProviderImpl.h"

#include <cstring>
#include <new>

#include "src/CredentialManagerLib/CredTrace.h"

namespace Vantoro {

namespace {

void ClearWide(std::wstring &text) {
  if (!text.empty()) ClearSecret(&text[0], text.size() * sizeof(wchar_t));
  text.clear();
}

}  // namespace

// The job user's identity around one Credential Manager call: made before
// the call, it reverts and closes the duplicate token when the call is done.
class VaultStoreProviderImpl::Impersonation {
 public:
  Impersonation(VaultStoreProviderImpl &provider, RVLogging::CLogFunction &trace) {
    active_ = provider.GetUserToken(&duplicate_) == 1;
    if (!active_) trace.Log(kTraceError, __LINE__, L"Failed to impersonate logged on user\n");
  }
  ~Impersonation() {
    if (active_) RevertToSelf();
    if (duplicate_) CloseHandle(duplicate_);
  }
  Impersonation(const Impersonation &) = delete;
  Impersonation &operator=(const Impersonation &) = delete;
  // Whether the thread now runs as the job user; the call is made only then.
  bool Active() const { return active_; }

 private:
  HANDLE duplicate_ = nullptr;
  bool active_ = false;
};

VaultStoreProviderImpl::VaultStoreProviderImpl() {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl,
                L"Vantoro::VaultStoreProviderImpl::VaultStoreProviderImpl");
}

VaultStoreProviderImpl::~VaultStoreProviderImpl() {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl,
                L"Vantoro::VaultStoreProviderImpl::~VaultStoreProviderImpl");
  ClearWide(password_);
}

const char *VaultStoreProviderImpl::GetTypeName() const {
  return "<GetTypeName(): class identification disabled, refer to IDisposableImpl.h>";
}

HRESULT VaultStoreProviderImpl::SetTargetName(const wchar_t *targetName) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl, L"Vantoro::VaultStoreProviderImpl::SetTargetName");
  if (!targetName) return E_FAIL;
  targetName_ = targetName;
  return S_OK;
}

HRESULT VaultStoreProviderImpl::SetUserName(const wchar_t *userName) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl, L"Vantoro::VaultStoreProviderImpl::SetUserName");
  if (!userName) return E_FAIL;
  userName_ = userName;
  return S_OK;
}

HRESULT VaultStoreProviderImpl::SetPassword(const wchar_t *password) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl, L"Vantoro::VaultStoreProviderImpl::SetPassword");
  if (!password) return E_FAIL;
  ClearWide(password_);
  password_ = password;
  return S_OK;
}

HRESULT VaultStoreProviderImpl::SetUserToken(HANDLE token) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl, L"Vantoro::VaultStoreProviderImpl::SetUserToken");
  userToken_ = token;
  return S_OK;
}

int VaultStoreProviderImpl::GetUserToken(HANDLE *duplicate) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl, L"Vantoro::VaultStoreProviderImpl::GetUserToken");
  const DWORD kAccess = READ_CONTROL | TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE |
                        TOKEN_ASSIGN_PRIMARY;  // 0x2000F
  if (!duplicate) return 0;
  if (!DuplicateTokenEx(userToken_, kAccess, nullptr, SecurityImpersonation, TokenPrimary,
                        duplicate)) {
    trace.Log(kTraceInfo, __LINE__, L"DuplicateTokenEx failed - errno % d\n", int(GetLastError()));
    return 0;
  }
  if (!ImpersonateLoggedOnUser(*duplicate)) {
    trace.Log(kTraceInfo, __LINE__, L"ImpersonateLoggedOnUser failed - errno %d\n",
              int(GetLastError()));
    return 0;
  }
  return 1;
}

HRESULT VaultStoreProviderImpl::StoreCertInVault(const BYTE *blob, DWORD size) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl,
                L"Vantoro::VaultStoreProviderImpl::StoreCertInVault");
  if (targetName_.empty() || userName_.empty()) return E_FAIL;
  Impersonation as(*this, trace);
  if (!as.Active()) return E_FAIL;
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = &targetName_[0];
  credential.CredentialBlobSize = size;
  credential.CredentialBlob = const_cast<BYTE *>(blob);
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.UserName = &userName_[0];
  if (!CredWriteW(&credential, 0)) {
    trace.Log(kTraceInfo, __LINE__, L"CredWrite() - errno %d\n", int(GetLastError()));
    return E_FAIL;
  }
  trace.Log(kTraceInfo, __LINE__, L"Certificate saved in cred vault\n");
  return S_OK;
}

HRESULT VaultStoreProviderImpl::GetCertFromVault(BYTE **blob, DWORD *size) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl,
                L"Vantoro::VaultStoreProviderImpl::GetCertFromVault");
  if (!blob || !size || targetName_.empty()) return E_FAIL;
  Impersonation as(*this, trace);
  if (!as.Active()) return E_FAIL;
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(targetName_.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return E_FAIL;
  HRESULT result = E_FAIL;
  const wchar_t *storedUser = credential->UserName ? credential->UserName : L"";
  // The user name must match exactly, code unit for code unit.
  if (credential->CredentialBlobSize != 0 && credential->CredentialBlob != nullptr &&
      userName_ == storedUser) {
    BYTE *copy = new (std::nothrow) BYTE[credential->CredentialBlobSize];
    if (copy) {
      memcpy(copy, credential->CredentialBlob, credential->CredentialBlobSize);
      *blob = copy;
      *size = credential->CredentialBlobSize;
      trace.Log(kTraceInfo, __LINE__, L"Retrived password from vault");
      result = S_OK;
    }
  }
  CredFree(credential);
  return result;
}

int VaultStoreProviderImpl::IsTargetPresentInVault() {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl,
                L"Vantoro::VaultStoreProviderImpl::IsTargetPresentInVault");
  if (targetName_.empty()) return 0;
  Impersonation as(*this, trace);
  if (!as.Active()) return 0;
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(targetName_.c_str(), CRED_TYPE_GENERIC, 0, &credential) || !credential) return 0;
  CredFree(credential);
  trace.Log(kTraceInfo, __LINE__, L"IsTargetPresentInVault:Retrived entry from vault");
  return 1;
}

HRESULT VaultStoreProviderImpl::DeleteCertInVault() {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl,
                L"Vantoro::VaultStoreProviderImpl::DeleteCertInVault");
  if (targetName_.empty()) return E_FAIL;
  Impersonation as(*this, trace);
  if (!as.Active()) return E_FAIL;
  if (!CredDeleteW(targetName_.c_str(), CRED_TYPE_GENERIC, 0)) return E_FAIL;
  trace.Log(kTraceInfo, __LINE__, L"DeleteCertInVault:Deleted entry from vault");
  return S_OK;
}

HRESULT VaultStoreProviderImpl::Initialize(const wchar_t *suffix, const wchar_t *userName,
                                           wchar_t *target, DWORD targetChars) {
  VANTORO_TRACE(gSourceVaultStoreProviderImpl, L"Vantoro::VaultStoreProviderImpl::Initialize");
  if (!suffix || !userName || !target) return E_FAIL;
  userName_ = userName;
  std::wstring built = std::wstring(L"QZ.SEL") + L"." + userName + L"." + suffix;
  HRESULT result = E_FAIL;
  // A bounded copy that refuses to cut the name: a short buffer is left
  // empty and the target name stays as it was.
  if (targetChars > built.size()) {
    memcpy(target, built.c_str(), (built.size() + 1) * sizeof(wchar_t));
    targetName_ = target;
    result = S_OK;
  } else if (targetChars > 0) {
    target[0] = 0;
  }
  trace.Log(kTraceInfo, __LINE__, L"Target entry for the vault: %ls\n", built.c_str());
  return result;
}

}  // namespace Vantoro
