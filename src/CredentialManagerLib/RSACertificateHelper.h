// The certificate helper: takes a printer's DER X.509 certificate and hands
// out its subject public key (the DER RSAPublicKey of PKCS #1) for the RSA
// step of secure printing.
#pragma once
#include "winapi/winapi.h"

namespace Vantoro {

class RSACertificateHelper {
 public:
  virtual ~RSACertificateHelper() = default;
  // Keeps a copy of the certificate. Only bytes that are exactly one X.509
  // certificate with an RSA key of at least 1024 bits are taken (E_FAIL
  // otherwise); a key under 2048 bits is taken with a warning line. A null
  // certificate or size, or a size of 0, throws std::exception ("Invalid
  // Arguments").
  virtual HRESULT SetValidatedRSACertificate(const BYTE *certificate, DWORD *size) = 0;
  // Size first: with a null buffer (or a size of 0) the key is taken from
  // the certificate and its size reported; then a buffer of exactly that
  // size receives it. A null size throws std::exception ("Invalid argument\n").
  virtual HRESULT GetCertificatePublicKey(BYTE *buffer, DWORD *size) = 0;
};

// Null when the helper cannot be allocated.
RSACertificateHelper *CreateRSACertificateHelper();
// E_FAIL for null; the pointer is invalid afterwards.
HRESULT DisposeRSACertificateHelper(RSACertificateHelper *helper);

}  // namespace Vantoro
