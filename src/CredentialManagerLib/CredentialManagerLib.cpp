#include "src/CredentialManagerLib/CredentialManagerLib.h"

#include <new>

#include "src/CredentialManagerLib/CredTrace.h"
#include "src/CredentialManagerLib/CredentialManagerLibImpl.h"

namespace Vantoro {

ICredentialManager *CreateCredentialManager() {
  VANTORO_TRACE(gSourceCredentialManagerLib, L"Vantoro::CreateCredentialManager");
  CredentialManagerImpl *manager = new (std::nothrow) CredentialManagerImpl();
  if (manager && !manager->HasProvider()) {
    delete manager;
    manager = nullptr;
  }
  return manager;
}

HRESULT DisposeCredentialManager(ICredentialManager *manager) {
  VANTORO_TRACE(gSourceCredentialManagerLib, L"Vantoro::DisposeCredentialManager");
  if (!manager) return E_FAIL;
  delete manager;
  return S_OK;
}

}  // namespace Vantoro
