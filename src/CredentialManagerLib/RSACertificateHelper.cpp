// The certificate helper's factory functions: make and dispose of a helper.
#include "src/CredentialManagerLib/RSACertificateHelper.h"

#include <new>

#include "src/CredentialManagerLib/CredTrace.h"
#include "src/CredentialManagerLib/RSACertificateHelperImpl.h"

namespace Vantoro {

RSACertificateHelper *CreateRSACertificateHelper() {
  VANTORO_TRACE(gSourceRSACertificateHelper, L"Vantoro::CreateRSACertificateHelper");
  return new (std::nothrow) RSACertificateHelperImpl();
}

HRESULT DisposeRSACertificateHelper(RSACertificateHelper *helper) {
  VANTORO_TRACE(gSourceRSACertificateHelper, L"Vantoro::DisposeRSACertificateHelper");
  if (!helper) return E_FAIL;
  delete helper;
  return S_OK;
}

}  // namespace Vantoro
