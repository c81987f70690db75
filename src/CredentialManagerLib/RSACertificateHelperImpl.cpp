#include "src/CredentialManagerLib/RSACertificateHelperImpl.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "src/CredentialManagerLib/CredTrace.h"

namespace Vantoro {

namespace {

const int kMinimumRsaBits = 2048;

// The certificate comes from outside: it must be exactly one X.509
// certificate whose key is an RSA key (rsaEncryption) of at least 2048
// bits. Dates and the chain are not checked: a printer's certificate is
// commonly self-signed.
bool IsUsableRsaCertificate(const BYTE *bytes, DWORD size) {
  const unsigned char *at = bytes;
  X509 *certificate = d2i_X509(nullptr, &at, long(size));
  bool usable = false;
  if (certificate && at == bytes + size) {
    EVP_PKEY *key = X509_get0_pubkey(certificate);
    usable = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
             EVP_PKEY_get_bits(key) >= kMinimumRsaBits;
  }
  X509_free(certificate);
  return usable;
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
  if (!IsUsableRsaCertificate(certificate, *size)) {
    trace.Log(kTraceError, __LINE__,
              L"Certificate refused: not one X.509 certificate with an RSA key of at least %d bits",
              kMinimumRsaBits);
    return E_FAIL;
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
