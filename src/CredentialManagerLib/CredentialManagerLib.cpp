// The credential library's front: DPAPI-protected generic credentials, and its
// factory functions.
#include "src/CredentialManagerLib/CredentialManagerLib.h"

#include <new>

#include "src/CredentialManagerLib/CredTrace.h"
#include "src/CredentialManagerLib/CredentialManagerLibImpl.h"

namespace Vantoro {

ICredentialManager *CreateCredentialManager() {
  VANTORO_TRACE(gSourceCredentialManagerLib, L"Vantoro::CreateCredentialManager");
  CredentialManagerImpl *manager = nullptr;
  try {
    manager = new (std::nothrow) CredentialManagerImpl();
  } catch (const std::bad_alloc &) {
    // The entropy setting's copy could not be made: no manager.
    manager = nullptr;
  }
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
