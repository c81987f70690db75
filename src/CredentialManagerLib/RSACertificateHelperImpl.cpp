// The certificate helper: keeps a printer's certificate once it is known to
// be one X.509 certificate with a usable RSA key, and hands out that key.
#include "src/CredentialManagerLib/RSACertificateHelperImpl.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "src/CredentialManagerLib/CredTrace.h"

namespace Vantoro {

namespace {

// The platform's own floor for RSA: printers and smart cards with keys of
// 1024 bits and more are served, those under 2048 with a warning.
const int kMinimumRsaBits = 1024;
const int kRecommendedRsaBits = 2048;

// The certificate comes from outside: it must be exactly one X.509
// certificate whose key is an RSA key (rsaEncryption). The key's size in
// bits, or 0 when it is not such a certificate. Dates and the chain are not
// checked: a printer's certificate is commonly self-signed.
int RsaKeyBits(const BYTE *bytes, DWORD size) {
  const unsigned char *at = bytes;
  X509 *certificate = d2i_X509(nullptr, &at, long(size));
  int bits = 0;
  if (certificate && at == bytes + size) {
    EVP_PKEY *key = X509_get0_pubkey(certificate);
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) bits = EVP_PKEY_get_bits(key);
  }
  X509_free(certificate);
  return bits;
}

}  // namespace

RSACertificateHelperImpl::RSACertificateHelperImpl() {
  VANTORO_TRACE(gSourceRSACertificateHelperImpl,
                L"Vantoro::RSACertificateHelperImpl::RSACertificateHelperImpl");
}

RSACertificateHelperImpl::~RSACertificateHelperImpl() {
  VANTORO_TRACE(gSourceRSACertificateHelperImpl,
                L"Vantoro::RSACertificateHelperImpl::~RSACertificateHelperImpl");
  delete[] certificate_;
  delete[] publicKey_;
}

HRESULT RSACertificateHelperImpl::SetValidatedRSACertificate(const BYTE *certificate,
                                                             DWORD *size) {
  VANTORO_TRACE(gSourceRSACertificateHelperImpl,
                L"Vantoro::RSACertificateHelperImpl::SetValidatedRSACertificate");
  if (!certificate || !size || *size == 0) throw std::invalid_argument("Invalid Arguments");
  trace.Log(kTraceInfo, __LINE__, L"Setting validated certificate");
  const int bits = RsaKeyBits(certificate, *size);
  if (bits < kMinimumRsaBits) {
    trace.Log(kTraceError, __LINE__,
              L"Certificate refused: not one X.509 certificate with an RSA key of at least %d bits",
              kMinimumRsaBits);
    return E_FAIL;
  }
  if (bits < kRecommendedRsaBits) {
    trace.Log(kTraceWarning, __LINE__,
              L"Certificate with an RSA key of %d bits taken: keys under %d bits are weak", bits,
              kRecommendedRsaBits);
  }
  BYTE *copy = new (std::nothrow) BYTE[*size];
  if (!copy) return E_FAIL;
  memcpy(copy, certificate, *size);
  delete[] certificate_;
  certificate_ = copy;
  certificateSize_ = *size;
  trace.Log(kTraceInfo, __LINE__, L"Setting validated certificate suucessful");
  return S_OK;
}

HRESULT RSACertificateHelperImpl::GetCertificatePublicKey(BYTE *buffer, DWORD *size) {
  VANTORO_TRACE(gSourceRSACertificateHelperImpl,
                L"Vantoro::RSACertificateHelperImpl::GetCertificatePublicKey");
  if (!size) throw std::invalid_argument("Invalid argument\n");
  if (buffer && *size != 0) {
    if (!publicKey_ || *size != publicKeySize_) return E_FAIL;
    trace.Log(kTraceInfo, __LINE__, L"Returning RSA Certificate Public key");
    memcpy(buffer, publicKey_, publicKeySize_);
    trace.Log(kTraceInfo, __LINE__, L"Retriving Public Key is successful");
    return S_OK;
  }
  if (!certificate_) {
    trace.Log(kTraceError, __LINE__, L"RSA certificate not read before trying to retrive Public key");
    return E_FAIL;
  }
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                        certificate_, certificateSize_);
  if (!context) return E_FAIL;
  trace.Log(kTraceInfo, __LINE__, L"Cert context creation successful");
  const CRYPT_BIT_STRING_BLOB &key = context->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  // The new key is made before the kept one goes, so that the kept size and
  // array always belong together.
  BYTE *copy = new (std::nothrow) BYTE[key.cbData ? key.cbData : 1];
  if (!copy) {
    CertFreeCertificateContext(context);
    return E_FAIL;
  }
  memcpy(copy, key.pbData, key.cbData);
  delete[] publicKey_;
  publicKey_ = copy;
  publicKeySize_ = key.cbData;
  *size = publicKeySize_;
  trace.Log(kTraceInfo, __LINE__, L"Successfully copied Public Key length");
  trace.Log(kTraceInfo, __LINE__, L"Certificate public Key:\n");
  for (DWORD i = 0; i < publicKeySize_; ++i) trace.Log(kTraceInfo, __LINE__, L"%02X", publicKey_[i]);
  trace.Log(kTraceInfo, __LINE__, L"\n");
  CertFreeCertificateContext(context);
  return S_OK;
}

}  // namespace Vantoro
