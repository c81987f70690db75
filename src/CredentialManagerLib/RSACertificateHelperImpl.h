// The certificate helper's implementation class.
#pragma once
#include "src/CredentialManagerLib/RSACertificateHelper.h"

namespace Vantoro {

class RSACertificateHelperImpl : public RSACertificateHelper {
 public:
  RSACertificateHelperImpl();
  ~RSACertificateHelperImpl() override;
  RSACertificateHelperImpl(const RSACertificateHelperImpl &) = delete;
  RSACertificateHelperImpl &operator=(const RSACertificateHelperImpl &) = delete;

  HRESULT SetValidatedRSACertificate(const BYTE *certificate, DWORD *size) override;
  HRESULT GetCertificatePublicKey(BYTE *buffer, DWORD *size) override;

 private:
  BYTE *certificate_ = nullptr;
  BYTE *publicKey_ = nullptr;
  DWORD certificateSize_ = 0;
  DWORD publicKeySize_ = 0;
};

}  // namespace Vantoro
